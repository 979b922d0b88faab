#pragma once
// Process-wide settings of a manager, read from the command line and from the
// event manager once connected.

class Resources {
 public:
  // Consumes the platform options "-num N", "-proj NAME", "-event HOST:PORT"
  // (default: the environment variable OA_EVENT, else localhost:4998) and
  // "-help" (prints the platform options and exits with status 0), removing them
  // from argv and reducing argc; what is left are the manager's own options.
  // A malformed platform option prints one line to standard error and exits
  // with status 2.
  static void init(int& argc, char* argv[]);

  static int getManNum();  // "-num", default 1
  static const char* getProjectName();
  static const char* getEventHost();
  static int getEventPort();

  // Redundancy, as the event manager reports it; valid once the manager is
  // connected (false/1/true before).
  static bool isRedundant();
  static int getReplica();    // 1 or 2
  static bool isRedActive();  // this replica is the active one
};
