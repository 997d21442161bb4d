// Room in a file that a shared writable mapping will reach. A store through
// such a mapping into a hole (room made by setting the length alone) needs a
// block the disk may not have: on a full disk the process is killed with
// SIGBUS. So every byte is given its block before the mapping is written: a
// full disk is then an error ("No space left on device") from the call that
// makes the room. Defined in raw_array.cpp.
#pragma once

#include <cstdint>

#include "datatypes/result.h"

namespace tessel::storage {

// Gives every byte of [offset, offset + length) of the file a block on the
// disk, the file growing to offset + length when shorter; bytes already
// there keep their values. Reserved where the file system can reserve
// blocks, written otherwise (allocate_file_room_by_writing).
Result<void> allocate_file_room(int fd, std::uint64_t offset, std::uint64_t length);

// The room written through the file-system seam instead of reserved: inside
// the file one byte of every block that reads as zero is written back as
// zero (a hole reads as zeros, so a block of data keeps its bytes); past the
// end, zeros.
Result<void> allocate_file_room_by_writing(int fd, std::uint64_t offset, std::uint64_t length);

// Grows a file of `from` bytes to `to` bytes (through the file-system seam)
// and gives the new room its blocks; on failure the file is cut back to
// `from` bytes. Nothing to do when to <= from.
Result<void> grow_file_with_blocks(int fd, std::uint64_t from, std::uint64_t to);

}  // namespace tessel::storage
