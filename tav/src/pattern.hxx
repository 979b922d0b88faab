// Name patterns of the name server: "*" matches any run of characters
// (none included); every other character matches itself.
#ifndef TAV_SRC_PATTERN_HXX
#define TAV_SRC_PATTERN_HXX

#include <string_view>

namespace tav {

bool matchPattern(std::string_view pattern, std::string_view name);

}  // namespace tav

#endif
