#pragma once
// The event manager's network side: accepts managers over TCP, decodes their
// frames and answers them from the Database. Everything runs on the one
// thread that runs the io_context, so the Database needs no lock.
//
// Send queues: each manager's outgoing frames queue without bound up to
// kMaxQueuedBytes; a manager that lets more pile up is disconnected with a log
// line (it has stopped reading), so one stuck manager cannot exhaust memory.

#include <asio.hpp>
#include <map>
#include <memory>
#include <string>

#include "core/Protocol.hxx"
#include "event/Database.hxx"

namespace oa {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  unsigned short port = 4998;
  bool redundant = false;
  int replica = 1;
  bool active = true;
};

class EventServer {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

  EventServer(asio::io_context& io, ServerOptions options, Database database);
  // Opens the listening socket; false with a reason when it cannot.
  bool start(std::string& error);
  void stop();

 private:
  class Session;
  friend class Session;

  void accept();
  void onFrame(Session& s, const wire::Frame& frame);
  void onHello(Session& s, const std::string& payload);
  void onConnect(Session& s, const wire::Connect& m);
  void onGet(Session& s, const wire::Get& m);
  void onSet(Session& s, const wire::Set& m);
  void onCreate(Session& s, const wire::Create& m);
  void onDelete(Session& s, const wire::Delete& m);
  void onRedu(Session& s, const wire::Redu& m);
  void closed(Session& s);
  void dropMalformed(Session& s);
  void broadcastIdent();
  void broadcast(const std::string& frame);
  wire::Group valueGroup(const DpIdentifier& id);

  ServerOptions options_;
  Database db_;
  Subscriptions subs_;
  asio::ip::tcp::acceptor acceptor_;
  std::map<int, std::shared_ptr<Session>> sessions_;
  int nextSession_ = 1;
};

}  // namespace oa
