// Routes of the code-hosting tools for the framework server: github_issues
// (with the server's element cache), github_api and screen_stargazers (with
// the server's screen cache). Registered only when the
// manifest opts in and a token is reachable; `github_tools_gate` says which.
#pragma once

#include "rivet/server/rivet_server.h"

namespace tessel::rivet {

// Adds github_issues, github_api and screen_stargazers when `github_tools_gate(options.github)`
// allows them, else logs its notice; returns whether they were added.
bool register_github_tools(const RivetServer& server);

}  // namespace tessel::rivet
