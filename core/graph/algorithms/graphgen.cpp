/*
 * Turns a seed into a repeatable random graph on disk. Node ids are laid out as consecutive blocks
 * before anything is written, so relationship rows come from arithmetic on block starts and need
 * no lookup of earlier rows. One generator feeds all the tables in a fixed sequence, so adding,
 * dropping or moving a draw changes the values after it. Rows collect in each CsvFile's buffer,
 * spill between loop steps, and reach disk in full when the files are closed. The manifest
 * follows, with query parameters from a second generator.
 */
#include "graph/algorithms/graphgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace tessel::algo {
namespace {

// Mixed into the seed to start the query parameters on their own stream, so a change in how many
// draws the tables make leaves the parameters alone while the id ranges stay the same.
constexpr std::uint64_t kParamsStreamXor = 0x5eed5a1700000001ULL;
// A threshold, not a cap: the buffer is tested between loop steps, so it can run over by the rows
// of one step.
constexpr std::size_t kWriteBuffer = 1 << 20;

// The whole generator is one 64-bit counter whose value is scrambled on output. Unsigned
// arithmetic wraps by definition, so a seed gives the same sequence on every platform.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
  // lies in [0, 1) and never reaches 1; shifted bits equal to 2^52 give 0.5.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Yields 0 to m - 1. m must not be zero; callers ensure this through loop bounds, a check on n,
  // or the minimum table sizes.
  std::uint64_t mod(std::uint64_t m) { return next() % m; }
};

GraphError io_error(std::string_view action, const std::string& path, int err) {
  return GraphError::file_io(IoError::from_errno(err).with_context(action, path));
}

// The system reads a path only up to its first NUL byte, so a path holding
// one would name another file or directory: refused before anything is made.
Result<void> refuse_nul_byte(std::string_view action, const std::string& path) {
  if (path.find('\0') == std::string::npos) return {};
  std::string shown;
  // Spells each NUL as the two characters \0, so the message shows the whole path instead of
  // ending at the first one.
  for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return GraphError::file_io(
      IoError::with_kind(IoErrorKind::InvalidInput, "the path holds a NUL byte").with_context(action, shown));
}

// One output file behind a 1 MiB buffer; the descriptor closes with it.
class CsvFile {
 public:
  // The header only enters the buffer here; the file on disk stays empty until the first flush. An
  // existing file of that name is truncated.
  static Result<std::unique_ptr<CsvFile>> create(const std::string& path, std::string_view header) {
    TESSEL_TRY(refuse_nul_byte("create", path));
    int fd = -1;
    // A signal can interrupt open before it finishes; that is not a failure, so the call is
    // repeated.
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_error("create", path, errno);
    auto file = std::make_unique<CsvFile>(fd, path);
    file->buffer_.reserve(kWriteBuffer);
    file->buffer_.append(header);
    file->buffer_.push_back('\n');
    return file;
  }
  // Takes ownership of an open descriptor.
  CsvFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A copy would close the same descriptor a second time.
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  // A file dropped without close() (an error elsewhere) still gets what was
  // buffered; an error of that last write has nobody to go to.
  ~CsvFile() {
    // Negative means close() has already given the descriptor up.
    if (fd_ < 0) return;
    (void)flush();
    ::close(fd_);
  }

  std::string& out() { return buffer_; }
  void pair(std::uint64_t a, std::uint64_t b) { fmt::format_to(std::back_inserter(buffer_), "{},{}\n", a, b); }
  // Called between rows or groups of rows; pair() and out() never write to disk themselves.
  Result<void> spill() { return buffer_.size() >= kWriteBuffer ? flush() : Result<void>(); }
  Result<void> flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      // write may accept only part of the range, so done marks where the next call resumes: if
      // 1,000,000 of 1,048,600 bytes are taken, the next call offers the remaining 48,600.
      const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return io_error("write", path_, errno);
      }
      done += static_cast<std::size_t>(wrote);
    }
    buffer_.clear();
    return {};
  }
  Result<void> close() {
    TESSEL_TRY(flush());
    const int fd = fd_;
    // Cleared before the system call, so the destructor does not close the same number again even
    // when close reports an error. If the flush above fails, the descriptor is still set and the
    // destructor closes it.
    fd_ = -1;
    if (::close(fd) != 0) return io_error("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::string buffer_;
};

std::string id_list(const std::vector<std::uint64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

// The shortest text that reads back as x, without an exponent, and without a
// fractional part when x is integral.
std::string plain_number(double x) {
  std::string text = fmt::format("{}", x);
  if (text.find_first_of("eE") == std::string::npos) return text;
  // Tries more decimals until the text reads back as x: 1e+20 succeeds with none, 1e-07 with
  // seven, as 0.0000001. The smallest positive double needs 324, so 400 is enough.
  for (int decimals = 0; decimals <= 400; ++decimals) {
    text = fmt::format("{:.{}f}", x, decimals);
    if (std::strtod(text.c_str(), nullptr) == x) return text;
  }
  return text;
}

}  // namespace

Result<SyntheticGraphSummary> generate_synthetic_graph(const std::string& out, const SyntheticGraphOptions& options) {
  TESSEL_TRY(refuse_nul_byte("create directory", out));
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is not an error.
  std::filesystem::create_directories(out, ec);
  if (ec) return io_error("create directory", out, ec.value());

  const std::uint64_t n = options.persons, k = options.knows_per;
  // The minimums keep these tables, and so the moduli drawn from them, above zero even with no
  // persons. For n = 1000 there are 40 companies, 200 projects, 20 skills (1000 / 60 is only 16)
  // and 10 cities.
  const std::uint64_t companies = std::max<std::uint64_t>(n / 25, 8), projects = std::max<std::uint64_t>(n / 5, 20);
  const std::uint64_t skills = std::max<std::uint64_t>(n / 60, 20), cities = std::max<std::uint64_t>(n / 100, 10);
  // Each block starts where the previous one ends. For n = 1000: persons from 0, companies from
  // 1000, projects from 1040, skills from 1240, cities from 1260, 1270 nodes in total.
  const std::uint64_t company0 = n, project0 = company0 + companies, skill0 = project0 + projects;
  const std::uint64_t city0 = skill0 + skills, total_nodes = city0 + cities;

  auto open_csv = [&](std::string_view name, std::string_view header) {
    return CsvFile::create((std::filesystem::path(out) / fmt::format("{}.csv", name)).string(), header);
  };
  static constexpr std::array<std::string_view, 5> kRegions = {"north", "south", "east", "west", "central"};
  static constexpr std::array<std::string_view, 5> kCategories = {"lang", "framework", "tool", "domain", "soft"};
  static constexpr std::array<std::string_view, 8> kIndustries = {"tech",   "energy", "finance",   "health",
                                                                  "retail", "media",  "logistics", "gov"};
  static constexpr std::array<std::string_view, 5> kStatuses = {"planning", "active", "paused", "done", "cancelled"};

  SplitMix64 rng{options.seed};
  auto city = TESSEL_TRY(open_csv("City", "gid,name,population,region,latitude,longitude"));
  for (std::uint64_t i = 0; i < cities; ++i) {
    // Draws get their own statements because the order in which function arguments are evaluated
    // is unspecified; two draws inside one format call could swap between compilers.
    const std::uint64_t population = rng.mod(8995001) + 5000;
    const std::string_view region = kRegions[rng.mod(5)];
    const double latitude = rng.unit() * 130 - 60;
    const double longitude = rng.unit() * 340 - 170;
    fmt::format_to(std::back_inserter(city->out()), "{},City_{},{},{},{:.5f},{:.5f}\n", city0 + i, i, population,
                   region, latitude, longitude);
    TESSEL_TRY(city->spill());
  }
  auto skill = TESSEL_TRY(open_csv("Skill", "gid,name,category"));
  for (std::uint64_t i = 0; i < skills; ++i) {
    fmt::format_to(std::back_inserter(skill->out()), "{},Skill_{},{}\n", skill0 + i, i, kCategories[rng.mod(5)]);
    TESSEL_TRY(skill->spill());
  }
  auto company = TESSEL_TRY(open_csv("Company", "gid,name,industry,size"));
  for (std::uint64_t i = 0; i < companies; ++i) {
    // The mask stands in for a modulus because the table has exactly eight entries; another length
    // needs mod instead.
    const std::string_view industry = kIndustries[rng.next() & 7];
    const std::uint64_t size = rng.mod(49996) + 5;
    fmt::format_to(std::back_inserter(company->out()), "{},Company_{},{},{}\n", company0 + i, i, industry, size);
    TESSEL_TRY(company->spill());
  }
  auto project = TESSEL_TRY(open_csv("Project", "gid,name,budget,status"));
  for (std::uint64_t i = 0; i < projects; ++i) {
    const double budget = rng.unit() * 1000000;
    const std::string_view status = kStatuses[rng.mod(5)];
    fmt::format_to(std::back_inserter(project->out()), "{},Project_{},{:.2f},{}\n", project0 + i, i, budget, status);
    TESSEL_TRY(project->spill());
  }
  auto person = TESSEL_TRY(open_csv("Person", "gid,name,age,city,joined_year,active,score,embedding"));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t age = rng.mod(63) + 18;
    // An index within the cities, not a global id: the row stores the name City_<home>, which
    // matches a name in the City file.
    const std::uint64_t home = rng.mod(cities);
    const std::uint64_t joined = rng.mod(26) + 2000;
    const std::uint64_t active = rng.next() & 1;
    const double score = rng.unit() * 100;
    std::string& row = person->out();
    fmt::format_to(std::back_inserter(row), "{},Person_{},{},City_{},{},{},{:.4f},\"[", i, i, age, home, joined, active,
                   score);
    // The vector is quoted in the row because it contains commas. Its length must agree with
    // embedding_dim in the manifest.
    for (int e = 0; e < 16; ++e) fmt::format_to(std::back_inserter(row), "{}{:.4f}", e ? "," : "", rng.unit() * 2 - 1);
    row.append("]\"\n");
    TESSEL_TRY(person->spill());
  }

  std::uint64_t edges = 0;
  // Holds the targets already used by the current person; shared by the KNOWS and HAS_SKILL loops,
  // which clear it for each person.
  absl::flat_hash_set<std::uint64_t> chosen;
  chosen.reserve(2 * k);
  auto knows = TESSEL_TRY(open_csv("KNOWS", "src,dst"));
  for (std::uint64_t i = 0; i < n && k != 0; ++i) {
    chosen.clear();
    std::uint64_t written = 0;
    // The cap on attempts ends the search when k distinct targets cannot be found. With n = 5 and
    // k = 8 only four others exist, so the loop stops after 32 attempts with at most four rows.
    for (std::uint64_t attempts = 0; written < k && attempts < 4 * k;) {
      std::uint64_t j = 0;
      if (options.zipf) {
        // An exponent above 1 pulls draws towards 0, so low ids become the popular targets: with n
        // = 1000 and exponent 1.6, a draw of 0.5 gives about 329.9, hence person 329.
        const double t = std::pow(rng.unit(), options.zipf_exp) * static_cast<double>(n);
        // Converting a NaN, negative or too large double to an unsigned integer is undefined, so
        // those cases are settled first. A negative exponent, for one, can make t huge or
        // infinite.
        j = std::isnan(t) || t < 0        ? 0
            : t >= 18446744073709551616.0 ? ~std::uint64_t{0}
                                          : static_cast<std::uint64_t>(t);
        j = std::min(j, n - 1);
      } else {
        j = rng.mod(n);
      }
      ++attempts;
      // The self test comes first, so i never enters the set. A rejected target has still used up
      // an attempt.
      if (j != i && chosen.insert(j).second) {
        knows->pair(i, j);
        ++written;
      }
    }
    // Adds the rows really written, which may be fewer than k.
    edges += written;
    TESSEL_TRY(knows->spill());
  }
  auto works_at = TESSEL_TRY(open_csv("WORKS_AT", "src,dst"));
  for (std::uint64_t i = 0; i < n; ++i) {
    works_at->pair(i, company0 + rng.mod(companies));
    ++edges;
    TESSEL_TRY(works_at->spill());
  }
  auto contributes = TESSEL_TRY(open_csv("CONTRIBUTES_TO", "src,dst"));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t rows = (rng.next() & 1) + 1;
    // The draws are independent, so a person can get the same project twice; both rows count as
    // edges.
    for (std::uint64_t r = 0; r < rows; ++r) contributes->pair(i, project0 + rng.mod(projects));
    edges += rows;
    TESSEL_TRY(contributes->spill());
  }
  auto has_skill = TESSEL_TRY(open_csv("HAS_SKILL", "src,dst"));
  for (std::uint64_t i = 0; i < n; ++i) {
    chosen.clear();
    std::uint64_t written = 0;
    // Aims for three distinct skills; repeats use up draws, so a person can end with fewer.
    for (int draws = 0; written < 3 && draws < 12; ++draws) {
      const std::uint64_t s = skill0 + rng.mod(skills);
      if (chosen.insert(s).second) {
        has_skill->pair(i, s);
        ++written;
      }
    }
    edges += written;
    TESSEL_TRY(has_skill->spill());
  }
  auto owns = TESSEL_TRY(open_csv("OWNS", "src,dst"));
  const std::uint64_t owned = std::max<std::uint64_t>(projects / companies, 1);
  for (std::uint64_t i = 0; i < companies; ++i) {
    // Projects are drawn at random, not dealt out, so one may have several owners or none.
    for (std::uint64_t r = 0; r < owned; ++r) owns->pair(company0 + i, project0 + rng.mod(projects));
    edges += owned;
    TESSEL_TRY(owns->spill());
  }
  auto depends = TESSEL_TRY(open_csv("DEPENDS_ON", "src,dst"));
  // Each project depends only on lower-numbered ones, which keeps these relationships free of
  // cycles. Starting at 1 also keeps the modulus p above zero.
  for (std::uint64_t p = 1; p < projects; ++p) {
    const std::uint64_t m = rng.next() & 3;
    for (std::uint64_t r = 0; r < m; ++r) depends->pair(project0 + p, project0 + rng.mod(p));
    edges += m;
    TESSEL_TRY(depends->spill());
  }
  auto located = TESSEL_TRY(open_csv("LOCATED_IN", "src,dst"));
  for (std::uint64_t i = 0; i < companies; ++i) {
    located->pair(company0 + i, city0 + rng.mod(cities));
    ++edges;
    TESSEL_TRY(located->spill());
  }
  // Closing here lets a failed last write reach the caller, where the destructor would drop it.
  // The manifest is written only once all of these have succeeded.
  for (CsvFile* f : {city.get(), skill.get(), company.get(), project.get(), person.get(), knows.get(), works_at.get(),
                     contributes.get(), has_skill.get(), owns.get(), depends.get(), located.get()})
    TESSEL_TRY(f->close());

  SplitMix64 params{options.seed ^ kParamsStreamXor};
  // Draws with replacement, so a list can repeat an id. The order of the calls below fixes which
  // part of the stream each list gets.
  auto draw_ids = [&](std::uint64_t count, std::uint64_t base, std::uint64_t modulus) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < count; ++i) ids.push_back(base + params.mod(modulus));
    return ids;
  };
  std::vector<std::uint64_t> lookup, seeds, small, tiny;
  if (n > 0) {
    lookup = draw_ids(std::min<std::uint64_t>(n, 500), 0, n);
    seeds = draw_ids(std::min<std::uint64_t>(n, 200), 0, n);
    small = draw_ids(std::min<std::uint64_t>(n, 50), 0, n);
    tiny = draw_ids(std::min<std::uint64_t>(n, 10), 0, n);
  }
  const std::vector<std::uint64_t> seed_projects = draw_ids(std::min<std::uint64_t>(projects, 20), project0, projects);
  std::vector<std::string> pairs;
  for (int i = 0; i < 20; ++i) {
    std::uint64_t a = 0, b = 0;
    if (n > 0) {
      a = params.mod(n);
      b = params.mod(n);
    }
    pairs.push_back(fmt::format("[{},{}]", a, b));
  }

  std::string manifest;
  // Adds only indentation and a newline; commas and brackets must be in the text passed in.
  auto line = [&](int indent, std::string_view text) {
    manifest.append(static_cast<std::size_t>(indent), ' ');
    manifest.append(text);
    manifest.push_back('\n');
  };
  line(0, "{");
  line(2, "\"schema\": \"loomkit\",");
  line(2, fmt::format("\"seed\": {},", options.seed));
  line(2, fmt::format("\"degree_dist\": \"{}\",", options.zipf ? "zipf" : "uniform"));
  line(2, fmt::format("\"zipf_exp\": {},", plain_number(options.zipf_exp)));
  line(2, "\"embedding_dim\": 16,");
  line(2, "\"counts\": {");
  line(4, fmt::format("\"nodes\": {},", total_nodes));
  line(4, fmt::format("\"edges\": {},", edges));
  line(4, fmt::format("\"Person\": {}, \"Company\": {}, \"Project\": {}, \"Skill\": {}, \"City\": {}", n, companies,
                      projects, skills, cities));
  line(2, "},");
  line(2, "\"ranges\": {");
  // Ranges are half-open, the end being the next block's start: for n = 1000, Person is [0,1000]
  // and Company [1000,1040].
  line(4, fmt::format("\"Person\": [{},{}], \"Company\": [{},{}], \"Project\": [{},{}],", 0, n, company0, project0,
                      project0, skill0));
  line(4, fmt::format("\"Skill\": [{},{}], \"City\": [{},{}]", skill0, city0, city0, total_nodes));
  line(2, "},");
  line(2, "\"params\": {");
  line(4, fmt::format("\"lookup_ids\": {},", id_list(lookup)));
  line(4, "\"filter_age\": 40,");
  // Half the city count is a valid index, so the named city exists: City_5 when there are 10.
  line(4, fmt::format("\"filter_city\": \"City_{}\",", cities / 2));
  line(4, fmt::format("\"seed_persons\": {},", id_list(seeds)));
  line(4, fmt::format("\"seed_persons_small\": {},", id_list(small)));
  line(4, fmt::format("\"seed_persons_tiny\": {},", id_list(tiny)));
  line(4, fmt::format("\"seed_projects\": {},", id_list(seed_projects)));
  line(4, fmt::format("\"sp_pairs\": [{}],", fmt::join(pairs, ",")));
  line(4, "\"topk\": 20,");
  // Lies well above the last generated id, so ids counted up from here do not meet existing nodes:
  // 10001270 for n = 1000.
  line(4, fmt::format("\"mut_new_base\": {},", total_nodes + 10000000));
  line(4, "\"mut_new_count\": 1000");
  line(2, "}");
  line(0, "}");
  auto file = TESSEL_TRY(CsvFile::create((std::filesystem::path(out) / "manifest.json").string(), ""));
  // Replaces the buffer, including the header line that create put there, so the file holds the
  // manifest text alone.
  file->out() = std::move(manifest);
  TESSEL_TRY(file->close());
  return SyntheticGraphSummary{out, total_nodes, edges};
}

}  // namespace tessel::algo
