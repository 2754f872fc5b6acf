// Tables written at build time from the built page (embed_assets).
#pragma once

#include "velomar/host/context.hpp"

#include <map>
#include <string>
#include <vector>

namespace velomar::generated {

namespace host = velomar::host;

std::vector<host::Asset> assets();
std::map<std::string, std::vector<std::string>, std::less<>> csp_hashes();

} // namespace velomar::generated
