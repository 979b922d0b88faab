#pragma once
// A headless Chromium driven over its DevTools pipe, for tests of web pages:
// open a page, evaluate script in it, wait for what it shows, take a
// screenshot. Chromium is the distribution's `chromium` found on PATH; each
// Browser runs its own instance with a fresh profile and ends it (its whole
// process group) when it goes.
//
// Thread contract: one thread uses a Browser.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport/process.hxx"

namespace testsupport {

class Browser {
 public:
  // The path of chromium on PATH, or "" when there is none.
  static std::string findChromium();

  // Starts chromium with these arguments added (e.g. host resolver rules);
  // throws std::runtime_error when it cannot.
  explicit Browser(const std::vector<std::string>& extraArgs = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens url in a new page (the one the other calls then work on).
  void open(const std::string& url);
  // The value of a script expression in the page (JSON-able values only).
  nlohmann::json evaluate(const std::string& expression);
  // Polls a boolean expression until it holds or the deadline passes.
  bool waitUntil(const std::string& expression, std::chrono::milliseconds timeout = 10s);
  // A PNG of the page's viewport.
  std::string screenshot();

 private:
  nlohmann::json call(const std::string& method, nlohmann::json params, bool inPage);
  std::string readMessage(std::chrono::steady_clock::time_point deadline);

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  int nextId_ = 1;
  std::string session_;
  std::string pending_;
};

}  // namespace testsupport
