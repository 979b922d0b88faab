#pragma once
// Reading the console's /metrics text in its tests.

#include <sstream>
#include <string>

// One sample of a series (a metric with its labels), -1 when it is not there.
inline double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}
