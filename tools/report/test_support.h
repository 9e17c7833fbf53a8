// Test helpers: the report fixtures of real runs, and edited copies of them.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace vantor::report::testing {

inline std::filesystem::path fixturePath(const std::string& name) {
  return std::filesystem::path(VANTOR_REPORT_TESTDATA) / name;
}

inline std::string readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixture `name` with `edit` applied to its parsed document, as JSON text.
inline std::string editedFixture(const std::string& name,
                                 const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto doc = nlohmann::ordered_json::parse(readFixture(name));
  edit(doc);
  return doc.dump(2);
}

}  // namespace vantor::report::testing
