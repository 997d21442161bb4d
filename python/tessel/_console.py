"""Console entry points: the `tessel` command line and `tessel-mcp-server`.

Both run inside the extension module and return an exit status; the process
ends here, after Python has flushed its streams and run its exit handlers.
"""

import sys


def _run(entry_name: str) -> None:
    from . import tessel as _native

    entry = getattr(_native, entry_name)
    status = entry(sys.argv[1:])
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(status)


def main_cli() -> None:
    from . import tessel as _native

    try:
        _run("_run_cli")
    except _native._CliReportedAgentFailure:
        # The structured failure is already on standard output.
        sys.stdout.flush()
        sys.exit(1)
    except RuntimeError as error:
        sys.stdout.flush()
        print(f"error: {error}", file=sys.stderr)
        sys.exit(1)


def main_mcp_server() -> None:
    try:
        _run("_run_mcp_server")
    except RuntimeError as error:
        # A server that could not start or serve is one line for the
        # operator, not a traceback.
        sys.stdout.flush()
        print(f"tessel-mcp-server: error: {error}", file=sys.stderr)
        sys.exit(1)
