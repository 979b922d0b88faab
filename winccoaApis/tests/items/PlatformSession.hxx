#pragma once
// This test process as a manager of a running event manager: starts oa-event
// serving a project and connects the process to it, for suites that call the
// platform's identification and connect functions themselves. One session
// per test process (the platform's resources are process-wide); main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>

#include "platform/Oa.hxx"

namespace platformsession {

// Starts oa-event on a free port of 127.0.0.1 with the project (a path below
// the source root) and sets endpoint to its address; null when it does not
// start listening.
inline std::unique_ptr<testsupport::Process> startEventManager(const std::string& project,
                                                               std::string& endpoint) {
  const std::uint16_t port = testsupport::freePort();
  auto event =
      testsupport::startEventManager(std::string(PROJECT_SOURCE_ROOT) + "/" + project, port);
  if (!event->waitFor(testsupport::kEventListening)) return nullptr;
  endpoint = "127.0.0.1:" + std::to_string(port);
  return event;
}

// Gives the platform the command line of manager `number` of the event
// manager at endpoint; call before the manager object is built.
inline void initResources(const char* program, int number, const std::string& endpoint) {
  testsupport::ManagerArgs args(program, number, endpoint);
  Resources::init(args.argc(), args.argv());
}

// Connects the built manager to the data and dispatches until it adjusts;
// false at the deadline.
inline bool connectToData() {
  Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT);
  return testsupport::eventually([] {
    Manager::dispatch(0, 20000);
    return Manager::getManagerState() >= STATE_ADJUST;
  });
}

}  // namespace platformsession
