#pragma once

#include <string>

// The certname of the machine being checked: the value of -hostname, set once after parsing.
extern std::string certname;
