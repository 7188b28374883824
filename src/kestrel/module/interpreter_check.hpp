#pragma once
// The interpreter a module was built for must be the one that loads it: the running version
// string must begin with the built-for "major.minor" and not continue with another digit
// ("3.1" must not accept "3.11.2").
#include <cctype>
#include <string_view>

namespace kestrel {

inline bool interpreter_matches(std::string_view built_for, std::string_view running) {
  if (running.substr(0, built_for.size()) != built_for) return false;
  return running.size() == built_for.size() || !std::isdigit(static_cast<unsigned char>(running[built_for.size()]));
}

}  // namespace kestrel
