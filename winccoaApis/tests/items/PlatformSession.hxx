#pragma once
// This test process as a manager of a running event manager: starts oa-event
// serving a project and gives the platform the command line of one of its
// managers, then connects the built manager, for suites that call the
// platform's identification and connect functions themselves. One session
// per test process (the platform's resources are process-wide); main thread.

#include <chrono>
#include <memory>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>

#include "platform/Oa.hxx"

namespace platformsession {

using namespace std::chrono_literals;

// Starts oa-event on a free port of 127.0.0.1 with the project (a path below
// the source root) and gives the platform the command line of manager
// `number` of it; null when oa-event does not start listening. Build the
// manager after it.
inline std::unique_ptr<testsupport::Process> start(const std::string& project,
                                                   const std::string& program, int number) {
  const std::uint16_t port = testsupport::freePort();
  auto event =
      testsupport::startEventManager(std::string(PROJECT_SOURCE_ROOT) + "/" + project, port);
  if (!event->waitFor(testsupport::kEventListening)) return nullptr;
  testsupport::ManagerArgs args(program, number, "127.0.0.1:" + std::to_string(port));
  Resources::init(args.argc(), args.argv());
  return event;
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

// Connects the built manager to the data, then to the events once it has
// adjusted, dispatching until it runs; false at the deadline.
inline bool connectToRun(std::chrono::milliseconds timeout = 10s) {
  Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Manager::getManagerState() != STATE_RUNNING &&
         std::chrono::steady_clock::now() < deadline) {
    Manager::dispatch(0, 10000);
    if (Manager::getManagerState() == STATE_ADJUST) Manager::connectToEvent(false);
  }
  return Manager::getManagerState() == STATE_RUNNING;
}

}  // namespace platformsession
