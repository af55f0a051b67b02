// The segment listing rule on arbitrary directory entries. The input is a
// list of names separated by '/' or NUL (neither can occur in a name); a
// name after a NUL is made a directory, any other a regular file. Every name
// goes through the name parser, which must agree with a separate reading of
// the rule, and then the entries are made in a log directory, which the
// replay's listing must reduce to exactly the keys of the names that count.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/topic_files.hpp"
#include "fuzz_util.hpp"
#include "wal/reader.hpp"
#include "wal/record.hpp"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char d = byte(i + k);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t min_for[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The listing rule, written out step by step.
std::optional<std::uint64_t> reference_key(std::string_view name) {
    if (!valid_utf8(name)) return std::nullopt;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".seg") return std::nullopt;
    std::string_view number = name.substr(0, name.size() - 4);
    if (!number.empty() && number[0] == '+') number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

struct Entry {
    std::string name;
    bool directory;
};

std::vector<Entry> split(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t MAX_ENTRIES = 64;
    constexpr std::size_t NAME_MAX_LEN = 255;
    std::vector<Entry> out;
    std::set<std::string> seen;
    std::size_t start = 0;
    bool directory = false;
    for (std::size_t i = 0; i <= size && out.size() < MAX_ENTRIES; ++i) {
        if (i < size && data[i] != '/' && data[i] != '\0') continue;
        std::string name(reinterpret_cast<const char*>(data) + start, i - start);
        if (name.size() > NAME_MAX_LEN) name.resize(NAME_MAX_LEN);
        if (!name.empty() && name != "." && name != ".." && seen.insert(name).second) {
            out.push_back({std::move(name), directory});
        }
        directory = i < size && data[i] == '\0';
        start = i + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto topic = serin::fuzz::scratch_dir();
    static const auto wal = [] {
        auto p = serin::topic_files::wal(topic);
        if (::mkdir(p.c_str(), 0700) != 0) std::abort();
        return p;
    }();
    const serin::fuzz::FdWindow fds(8);

    const std::vector<Entry> entries = split(data, size);
    std::map<std::uint64_t, std::set<std::string>> want;
    for (const Entry& e : entries) {
        const auto key = reference_key(e.name);
        FUZZ_CHECK(serin::parse_segment_name(e.name) == key);
        if (key) want[*key].insert(e.name);
    }

    for (const Entry& e : entries) {
        const auto p = wal / e.name;
        if (e.directory) {
            FUZZ_CHECK(::mkdir(p.c_str(), 0700) == 0);
        } else {
            serin::fuzz::write_file(p, nullptr, 0);
        }
    }

    {
        auto reader = serin::WalReader::open(topic);
        FUZZ_CHECK(reader.has_value());
        const auto& got = reader->segments();
        FUZZ_CHECK(got.size() == want.size());
        for (const auto& [key, path] : got) {
            const auto w = want.find(key);
            FUZZ_CHECK(w != want.end());
            FUZZ_CHECK(path.parent_path() == wal);
            FUZZ_CHECK(w->second.count(path.filename().native()) == 1);
        }
        if (!want.empty()) FUZZ_CHECK(reader->oldest_cursor() == want.begin()->first);
    }

    for (const Entry& e : entries) {
        const auto p = wal / e.name;
        FUZZ_CHECK((e.directory ? ::rmdir(p.c_str()) : ::unlink(p.c_str())) == 0);
    }
    fds.check_no_leak();
    return 0;
}
