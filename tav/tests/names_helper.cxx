// Many names in one process, for the name-server tests (the name server from
// TAV_DNS_NODE and TAV_DNS_PORT):
//   tav_names_helper watch PREFIX COUNT   subscribes the I:1 services PREFIX0 ..
//       PREFIX<COUNT-1>; prints "answered COUNT" once each had a delivery (the
//       no-link data: not registered yet) and "linked COUNT" once each got a
//       value; runs until standard input ends.
//   tav_names_helper serve SERVER PREFIX FIRST COUNT   serves PREFIX<FIRST> ..
//       PREFIX<FIRST+COUNT-1>, each with its number as value; prints "ready"
//       once the name server has processed them; runs until standard input ends.
#include <tav/tav.hxx>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kNoLink[] = "__TAV_NO_LINK__";

// Prints each count once every subscription reached it.
class Counter : public TavInfoHandler {
 public:
  explicit Counter(std::size_t count) : count_(count) {}
  void infoHandler() override {
    TavInfo* info = getInfo();
    auto& seen = info->isNoLink() ? answered_ : linked_;
    if (!seen.insert(info).second || seen.size() != count_) return;
    std::printf("%s %zu\n", info->isNoLink() ? "answered" : "linked", count_);
    std::fflush(stdout);
  }

 private:
  std::size_t count_;
  std::set<TavInfo*> answered_, linked_;
};

void waitForEndOfInput() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int watch(const std::string& prefix, std::size_t count) {
  Counter counter(count);
  std::vector<std::unique_ptr<TavInfo>> subscriptions;
  tav_lock();
  for (std::size_t i = 0; i < count; ++i)
    subscriptions.push_back(std::make_unique<TavInfo>((prefix + std::to_string(i)).c_str(), kNoLink,
                                                      sizeof kNoLink, &counter));
  tav_unlock();
  waitForEndOfInput();
  return 0;
}

int serve(const std::string& server, const std::string& prefix, int first, int count) {
  std::vector<std::unique_ptr<TavService>> services;
  for (int i = first; i < first + count; ++i)
    services.push_back(std::make_unique<TavService>((prefix + std::to_string(i)).c_str(), "I:1", &i,
                                                    static_cast<int>(sizeof i)));
  if (TavServer::start(server.c_str()) != 1 || TavServer::waitRegistered(60000) != 1) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  waitForEndOfInput();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tav_init();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "watch") return watch(args[1], std::stoul(args[2]));
  if (args.size() == 5 && args[0] == "serve")
    return serve(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
  std::fprintf(stderr,
               "usage: tav_names_helper watch PREFIX COUNT | serve SERVER PREFIX FIRST COUNT\n");
  return 2;
}
