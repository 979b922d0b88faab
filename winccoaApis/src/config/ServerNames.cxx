/*
 * Tracks held names through movable claims; a claim whose names_ is null has nothing to erase.
 */
#include "config/ServerNames.hxx"

ServerNames::Claim& ServerNames::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    names_ = std::exchange(other.names_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void ServerNames::Claim::release() {
  if (names_ != nullptr) names_->held_.erase(key_);
  names_ = nullptr;
}

ServerNames::Claim ServerNames::claim(Role role, const std::string& name) {
  Key key{role, name};
  // A set keeps no duplicates, so two claims on one key would share one entry.
  held_.insert(key);
  return Claim(*this, std::move(key));
}
