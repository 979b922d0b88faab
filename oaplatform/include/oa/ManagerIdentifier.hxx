#pragma once

// Manager types.
inline constexpr int EVENT_MAN = 1;
inline constexpr int API_MAN = 8;

class ManagerIdentifier {
 public:
  ManagerIdentifier() = default;
  ManagerIdentifier(int type, int number) : type_(type), number_(number) {}
  int getManType() const { return type_; }
  int getManNum() const { return number_; }
  bool operator==(const ManagerIdentifier&) const = default;

 private:
  int type_ = 0;
  int number_ = 0;
};

// Kept for the second Manager constructor; the stand-in resolves managers by
// address and needs no name service.
class CommonNameService {};
