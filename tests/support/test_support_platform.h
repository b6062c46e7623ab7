// What the shared test helpers need from the platform's side of them.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// How a built program's file name ends: "" on POSIX, ".exe" on Windows.
extern const char* const k_program_suffix;
// Sets or unsets one variable of this process.
void set_variable(const std::string& name, const std::string& value);
void unset_variable(const std::string& name);
// The names of every variable of this process's environment.
std::vector<std::string> environment_names();

}  // namespace test_support
