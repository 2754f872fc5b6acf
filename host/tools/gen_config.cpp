// Build step: reads the application configuration (identity, window, policy, plugin settings,
// permission manifests, capabilities), resolves the access list, and writes it as C++ source.
//   gen_config <configured config folder> <output.cpp> <folder the bundle's icon paths start from>
// A capability that names an unknown permission or set fails the build.
#include "cpp_literal.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using velomar::tools::cpp_literal;

namespace {

json read_json(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return json::parse(in);
}

std::string kebab(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

struct Permission {
    std::vector<std::string> allow, deny; // command keys
    std::vector<std::string> scope_allow, scope_deny;
};

struct Manifests {
    std::map<std::string, Permission> permissions;        // qualified id -> permission
    std::map<std::string, std::vector<std::string>> sets; // qualified id -> member ids
    std::map<std::string, std::vector<std::string>> global_scopes;
};

std::vector<std::string> urls(const json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        out.push_back(item.is_string() ? item.get<std::string>()
                                       : item.at("url").get<std::string>());
    }
    return out;
}

// Plugins: "plugin:<name>|cmd", ids "<name>:<perm>". Core groups: "plugin:<name>|cmd", ids
// "core:<name>:<perm>". The application: bare keys and ids.
void load_manifest(const json& manifest, Manifests& out) {
    const std::string kind = manifest.value("kind", "plugin");
    const std::string name = manifest.value("name", "");
    const std::string prefix = kind == "application" ? ""
                               : kind == "core"      ? "core:" + name + ":"
                                                     : name + ":";
    auto key_of = [&](const std::string& command) {
        return kind == "application" ? command : "plugin:" + name + "|" + command;
    };
    for (const auto& command : manifest.value("commands", json::array())) {
        std::string c = command.get<std::string>();
        out.permissions[prefix + "allow-" + kebab(c)].allow.push_back(key_of(c));
        out.permissions[prefix + "deny-" + kebab(c)].deny.push_back(key_of(c));
    }
    for (const auto& permission : manifest.value("permissions", json::array())) {
        Permission& p = out.permissions[prefix + permission.at("identifier").get<std::string>()];
        const json commands = permission.value("commands", json::object());
        for (const auto& c : commands.value("allow", json::array())) {
            p.allow.push_back(key_of(c.get<std::string>()));
        }
        for (const auto& c : commands.value("deny", json::array())) {
            p.deny.push_back(key_of(c.get<std::string>()));
        }
        const json scope = permission.value("scope", json::object());
        auto allow = urls(scope.value("allow", json::array()));
        auto deny = urls(scope.value("deny", json::array()));
        p.scope_allow.insert(p.scope_allow.end(), allow.begin(), allow.end());
        p.scope_deny.insert(p.scope_deny.end(), deny.begin(), deny.end());
    }
    for (const auto& set : manifest.value("sets", json::array())) {
        auto& members = out.sets[prefix + set.at("identifier").get<std::string>()];
        for (const auto& member : set.at("permissions")) {
            std::string id = member.get<std::string>();
            members.push_back(id.find(':') == std::string::npos ? prefix + id : id);
        }
    }
    if (manifest.contains("globalScope")) {
        out.global_scopes[name] = urls(manifest["globalScope"].value("allow", json::array()));
    }
}

void expand(const Manifests& m, const std::string& id, std::vector<const Permission*>& out,
            std::set<std::string>& seen) {
    if (!seen.insert(id).second) {
        return;
    }
    if (auto p = m.permissions.find(id); p != m.permissions.end()) {
        out.push_back(&p->second);
        return;
    }
    auto set = m.sets.find(id);
    if (set == m.sets.end()) {
        throw std::runtime_error("unknown permission or set \"" + id + "\"");
    }
    for (const auto& member : set->second) {
        expand(m, member, out, seen);
    }
}

struct Entry {
    bool local = true;
    std::set<std::string> windows;
    std::vector<std::string> scope_allow, scope_deny;
};

// Space-separated values become several; empty ones and repeats go.
std::vector<std::string> sources(const json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        std::istringstream words(item.get<std::string>());
        for (std::string word; words >> word;) {
            if (std::find(out.begin(), out.end(), word) == out.end()) {
                out.push_back(word);
            }
        }
    }
    return out;
}

std::string list_literal(const std::vector<std::string>& items) {
    std::string out = "{";
    for (const auto& item : items) {
        out += cpp_literal(item) + ", ";
    }
    return out + "}";
}

void append_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& item : from) {
        if (std::find(to.begin(), to.end(), item) == to.end()) {
            to.push_back(item);
        }
    }
}

// The bytes of the bundle's 32 x 32 PNG icon, found by the size in each listed PNG's header.
std::string icon_32(const json& icons, const fs::path& base) {
    for (const auto& item : icons) {
        std::ifstream in(base / item.get<std::string>(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto header_u32 = [&](std::size_t at) {
            std::uint32_t value = 0;
            for (std::size_t i = at; i < at + 4; ++i) {
                value = value << 8 | static_cast<unsigned char>(bytes[i]);
            }
            return value;
        };
        if (bytes.size() > 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
            bytes.compare(12, 4, "IHDR") == 0 && header_u32(16) == 32 && header_u32(20) == 32) {
            return bytes;
        }
    }
    throw std::runtime_error("the bundle lists no 32 x 32 PNG icon");
}

} // namespace

int main(int argc, char** argv) try {
    if (argc != 4) {
        std::cerr << "usage: gen_config <config folder> <output.cpp> <icon base folder>\n";
        return 2;
    }
    const fs::path dir = argv[1];
    const json app = read_json(dir / "app.json");

    Manifests manifests;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir / "permissions")) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        load_manifest(read_json(file), manifests);
    }

    std::map<std::string, Entry> allowed;
    std::set<std::string> denied;
    std::vector<fs::path> capabilities;
    for (const auto& entry : fs::directory_iterator(dir / "capabilities")) {
        capabilities.push_back(entry.path());
    }
    std::sort(capabilities.begin(), capabilities.end());
    for (const auto& file : capabilities) {
        const json capability = read_json(file);
        const bool local = capability.value("local", true);
        const auto windows = capability.at("windows").get<std::vector<std::string>>();
        for (const auto& granted : capability.at("permissions")) {
            std::string id = granted.is_string() ? granted.get<std::string>()
                                                 : granted.at("identifier").get<std::string>();
            std::vector<std::string> scope_allow, scope_deny;
            if (granted.is_object()) {
                scope_allow = urls(granted.value("allow", json::array()));
                scope_deny = urls(granted.value("deny", json::array()));
            }
            std::vector<const Permission*> permissions;
            std::set<std::string> seen;
            expand(manifests, id, permissions, seen);
            for (const Permission* p : permissions) {
                for (const auto& key : p->allow) {
                    Entry& e = allowed[key];
                    e.local = e.local && local;
                    e.windows.insert(windows.begin(), windows.end());
                    append_unique(e.scope_allow, scope_allow);
                    append_unique(e.scope_allow, p->scope_allow);
                    append_unique(e.scope_deny, scope_deny);
                    append_unique(e.scope_deny, p->scope_deny);
                }
                denied.insert(p->deny.begin(), p->deny.end());
            }
        }
    }

    const json& window = app.at("window");
    std::vector<std::string> version_parts;
    {
        std::istringstream parts(app.at("version").get<std::string>());
        for (std::string part; std::getline(parts, part, '.');) {
            version_parts.push_back(part);
        }
        if (version_parts.size() != 3) {
            throw std::runtime_error("version is not major.minor.patch");
        }
    }
    std::string csp;
    for (const auto& item : app.at("cspOrder")) {
        std::string directive = item.get<std::string>();
        if (!csp.empty()) {
            csp += "; ";
        }
        csp += directive;
        for (const auto& source : sources(app.at("csp").at(directive))) {
            csp += " " + source;
        }
    }

    std::ostringstream out;
    out << "// Generated by gen_config from config/. Do not edit.\n"
        << "#include \"generated_config.hpp\"\n\nnamespace velomar::generated {\n\n"
        << "namespace {\nconstexpr char kIcon32[] = "
        << cpp_literal(icon_32(app.at("bundle").at("icons"), argv[3])) << ";\n}\n\n"
        << "host::Context config() {\n    host::Context c;\n"
        << "    c.icon_png = std::string_view(kIcon32, sizeof kIcon32 - 1);\n";
    auto text = [&](const std::string& field, const json& value) {
        out << "    c." << field << " = " << cpp_literal(value.get<std::string>()) << ";\n";
    };
    text("package.name", app.at("productName"));
    text("package.version", app.at("version"));
    out << "    c.package.major = " << std::stoul(version_parts[0]) << ";\n"
        << "    c.package.minor = " << std::stoul(version_parts[1]) << ";\n"
        << "    c.package.patch = " << std::stoul(version_parts[2]) << ";\n";
    text("package.authors", app.at("authors"));
    text("package.description", app.at("description"));
    text("package.package_name", app.at("packageName"));
    text("identifier", app.at("identifier"));
    text("window.label", window.at("label"));
    text("window.url", window.at("url"));
    text("window.title", window.at("title"));
    for (const char* field : {"width", "height", "minWidth", "minHeight"}) {
        std::string name = field;
        if (name == "minWidth") {
            name = "min_width";
        } else if (name == "minHeight") {
            name = "min_height";
        }
        out << "    c.window." << name << " = " << window.at(field).get<int>() << ";\n";
    }
    text("csp", json(csp));
    const json& plugins = app.at("plugins");
    out << "    c.deep_link.desktop_schemes = "
        << list_literal(
               plugins.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>())
        << ";\n";
    out << "    c.updater.endpoints = "
        << list_literal(sources(plugins.at("updater").at("endpoints"))) << ";\n";
    text("updater.pubkey", plugins.at("updater").at("pubkey"));
    for (const auto& [key, entry] : allowed) {
        out << "    c.access.allowed.emplace(" << cpp_literal(key) << ", host::AccessEntry{"
            << (entry.local ? "true" : "false") << ", "
            << list_literal({entry.windows.begin(), entry.windows.end()}) << ", "
            << list_literal(entry.scope_allow) << ", " << list_literal(entry.scope_deny) << "});\n";
    }
    for (const auto& key : denied) {
        out << "    c.access.denied.emplace(" << cpp_literal(key) << ", true);\n";
    }
    for (const auto& [name, patterns] : manifests.global_scopes) {
        out << "    c.access.global_scopes.emplace(" << cpp_literal(name)
            << ", std::vector<std::string>" << list_literal(patterns) << ");\n";
    }
    out << "    return c;\n}\n\n} // namespace velomar::generated\n";

    const fs::path target = argv[2];
    std::ifstream existing(target, std::ios::binary);
    std::stringstream old;
    old << existing.rdbuf();
    if (!existing || old.str() != out.str()) {
        std::ofstream(target, std::ios::binary) << out.str();
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << "gen_config: " << e.what() << "\n";
    return 1;
}
