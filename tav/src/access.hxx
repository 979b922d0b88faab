// The library's door to the handler objects' private delivery pointers.
#ifndef TAV_SRC_ACCESS_HXX
#define TAV_SRC_ACCESS_HXX

#include <tav/tav.hxx>

struct TavHandlerAccess {
  static void setCommand(TavCommandHandler& handler, TavCommand* command) {
    handler.itsCommand_ = command;
  }
  static void setInfo(TavInfoHandler& handler, TavInfo* info) { handler.itsInfo_ = info; }
};

#endif
