#pragma once
// The output of a configuration check: one line per problem naming its
// source and its entry, then one summary per kind and a total line; or the
// same as one JSON object a line.

#include <cstdio>

class ConfigCheck;

void printCheckReport(const ConfigCheck& check, bool json, std::FILE* out);
