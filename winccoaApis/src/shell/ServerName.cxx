/*
 * Formats the server name: system 1, manager 4, replica 2 gives PVSSSys1Man4_2:TAVHandler if
 * redundant, otherwise PVSSSys1Man4:TAVHandler.
 */
#include <cstdio>

#include "shell/TavManager.hxx"

std::string buildServerName(int systemNumber, int managerNum, bool redundant, int replica) {
  char name[128];
  if (redundant) {
    std::snprintf(name, sizeof name, "PVSSSys%dMan%d_%d:TAVHandler", systemNumber, managerNum,
                  replica);
  } else {
    std::snprintf(name, sizeof name, "PVSSSys%dMan%d:TAVHandler", systemNumber, managerNum);
  }
  return name;
}
