// The state every copy of one RivetServer shares. Each part has its own
// lock; no operation holds two of them at once.
#pragma once

#include "platform/mutex.h"
#include "rivet/server/rivet_server.h"
#include "rivet/server/skills/skill_sessions.h"

namespace tessel::rivet {

struct RivetServer::State {
  explicit State(RivetServerOptions o) : options(std::move(o)) {}

  const RivetServerOptions options;

  mutable SharedMutex registry_mu;
  ServerRegistry registry ABSL_GUARDED_BY(registry_mu);

  // Full results behind the previews of over-budget ones.
  RetainedOutputs retained;

  // Skills loaded per client session.
  mutable Mutex skill_sessions_mu;
  SkillSessionRecord skill_sessions ABSL_GUARDED_BY(skill_sessions_mu);

  mutable Mutex hook_mu;
  PreviewHook preview_hook ABSL_GUARDED_BY(hook_mu);
};

}  // namespace tessel::rivet
