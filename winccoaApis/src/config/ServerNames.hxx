#pragma once
// The Tav names this bridge serves on its own server, each held by the one
// configuration entry that set it up.
//
// The Tav server keeps one command and one service per name: a second entry
// with a name already served would replace the first one's command, and
// deleting either would withdraw the name while the other entry stays. So the
// first entry holds the name and a later one with the same name is refused
// (setUpEntry logs it) until the holder is deleted.
//
// Thread contract: main thread, with the Tav lock held (like the registry).

#include <set>
#include <string>
#include <utility>

class ServerNames {
 public:
  // Services and commands are separate tables of the Tav server.
  enum class Role { Service, Command };
  using Key = std::pair<Role, std::string>;

  // A held name; released when the claim ends (with the entry that owns it).
  class Claim {
   public:
    Claim(ServerNames& names, Key key) : names_(&names), key_(std::move(key)) {}
    Claim(Claim&& other) noexcept
        : names_(std::exchange(other.names_, nullptr)), key_(std::move(other.key_)) {}
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

   private:
    void release();
    ServerNames* names_;
    Key key_;
  };

  bool held(Role role, const std::string& name) const { return held_.count({role, name}) != 0; }
  // Holds the name for the returned claim. The caller checks held() first.
  Claim claim(Role role, const std::string& name);
  std::size_t size() const { return held_.size(); }

 private:
  std::set<Key> held_;
};
