// Unit tests of the host's platform layer: folder-name parsing, joining, folder resolution, host texts.
#include <cstdarg>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/dynamic_library.h"
#include "runtime/host/host_environment.h"
#include "runtime/host/pal.h"
#include "runtime/host/platform_names.h"

namespace {

using Strings = std::vector<std::string>;

// A temporary folder tree, removed at the end of the test.
class TempDir {
public:
    // mkdtemp overwrites the X characters in place, so the template is a writable array. EXPECT is
    // used because ASSERT returns from the function, which a constructor does not allow.
    TempDir() {
        char templ[] = "/tmp/brivex_host_test_XXXXXX";
        const char* made = ::mkdtemp(templ);
        EXPECT_NE(made, nullptr);
        root_ = made != nullptr ? made : "";
    }
    // FTW_DEPTH visits children before their folder, so each folder is empty when remove reaches
    // it. FTW_PHYS keeps the walk from following symbolic links, so a link is removed and not what
    // it points to.
    ~TempDir() {
        ::nftw(root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // Creates one level only, so a parent must be made first: "a" before "a/debug". A failed
    // ASSERT here leaves this helper, not the calling test.
    void dir(const std::string& rel) const { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
    void file(const std::string& rel) const {
        std::FILE* f = std::fopen(path(rel).c_str(), "w");
        ASSERT_NE(f, nullptr) << rel;
        std::fclose(f);
    }
    // The target is stored as given, so a relative one would resolve against the link's own
    // folder; pass a full path from path().
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << rel;
    }

private:
    std::string root_;
};

}  // namespace

// Leading zeros are allowed, so "netcore08.00" reads as 8.0, and 2147483647 is the largest part
// that fits an int.
TEST(TryParse, AcceptsVersionedNames) {
    struct Case { const char* name; int major; int minor; };
    const Case cases[] = {{"netcore8.0", 8, 0}, {"netcore10.1", 10, 1}, {"netcore08.00", 8, 0},
                          {"netcore2147483647.0", 2147483647, 0}};
    for (const Case& c : cases) {
        NetcoreVersion v(-1, -1);
        ASSERT_TRUE(try_parse(c.name, v)) << c.name;
        EXPECT_EQ(v.major, c.major) << c.name;
        EXPECT_EQ(v.minor, c.minor) << c.name;
    }
}

// Both parts are required, the prefix is case-sensitive, and 2147483648 is refused because it is
// one past the int limit. The major must still be -1 afterwards, even for "netcore8.99999999999",
// whose major part is valid: a failed parse may not leave half a version behind.
TEST(TryParse, RefusesOtherNames) {
    const char* names[] = {"netcore8", "netcore8.0.1", "netcore.5", "netcore8.", "netcore8.x", "NetCore8.0",
                           "dotnet8.0", "netcore", "", "netcore-1.0", "netcore2147483648.0",
                           "netcore8.99999999999"};
    for (const char* name : names) {
        NetcoreVersion v(-1, -1);
        EXPECT_FALSE(try_parse(name, v)) << name;
        EXPECT_EQ(v.major, -1) << name;
    }
}

// Compared as text, "10" would sort before "8". The last check keeps the order strict, since a
// version is not less than itself.
TEST(TryParse, VersionOrderIsNumeric) {
    EXPECT_TRUE(NetcoreVersion(8, 0) < NetcoreVersion(10, 0));
    EXPECT_TRUE(NetcoreVersion(8, 0) < NetcoreVersion(8, 1));
    EXPECT_FALSE(NetcoreVersion(8, 1) < NetcoreVersion(8, 1));
}

TEST(Text, Split) {
    struct Case { const char* s; bool ok; const char* first; const char* second; };
    const Case cases[] = {{"8.0", true, "8", "0"}, {".5", true, "", "5"}, {"8.", true, "8", ""},
                          {"8", false, "-", "-"}, {"8.0.1", false, "8", "-"}};
    for (const Case& c : cases) {
        // The "-" markers show which parts were written. Without a dot neither is touched, while
        // "8.0.1" has already stored "8" in the first part when it is refused, so callers cannot
        // rely on the parts after a false result.
        std::string parts[2] = {"-", "-"};
        EXPECT_EQ(split(c.s, parts), c.ok) << c.s;
        EXPECT_EQ(parts[0], c.first) << c.s;
        EXPECT_EQ(parts[1], c.second) << c.s;
    }
}

TEST(Text, SubstrAndDigits) {
    EXPECT_EQ(cxxaw_substr("netcore8.0", 7, std::string::npos), "8.0");
    EXPECT_EQ(cxxaw_substr("netcore8.0", 0, 3), "net");
    // The string holds five characters with a NUL in the middle; the result ends at that NUL even
    // though npos asks for the rest.
    EXPECT_EQ(cxxaw_substr(std::string("ab\0cd", 5), 0, std::string::npos), "ab");
    EXPECT_TRUE(cxxaw_isdigitstr("0123"));
    EXPECT_FALSE(cxxaw_isdigitstr(""));
    EXPECT_FALSE(cxxaw_isdigitstr("1a"));
    int out = -1;
    EXPECT_TRUE(try_parse_int("42", out));
    EXPECT_EQ(out, 42);
    EXPECT_FALSE(try_parse_int("+4", out));
}

// The unique mode keeps the first occurrence of each item and the original order. An empty string
// counts as an item: {"", "a", ""} gives ":a:" in full, and ":a" once the second empty one is
// dropped as a duplicate.
TEST(Pal, Join) {
    struct Case { Strings items; bool unique; const char* expected; };
    const Case cases[] = {
        {{}, false, ""},
        {{}, true, ""},
        {{"a"}, false, "a"},
        {{"a", "b", "a", "c", "b"}, false, "a:b:a:c:b"},
        {{"a", "b", "a", "c", "b"}, true, "a:b:c"},
        {{"", "a", ""}, false, ":a:"},
        {{"", "a", ""}, true, ":a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pal::join(c.items, ':', c.unique), c.expected) << c.expected;
    }
    EXPECT_EQ(pal::join_unique({"x", "x", "y"}, ';'), "x;y");
}

// Relative items get the base in front and absolute ones stay as they are. No items give empty
// text, but one empty item under an empty base still gives a lone separator.
TEST(Pal, JoinToFullPath) {
    EXPECT_EQ(pal::join_to_full_path("/base", {"a", "/abs", "b"}, ':'), "/base/a:/abs:/base/b");
    EXPECT_EQ(pal::join_to_full_path("/base", {}, ':'), "");
    EXPECT_EQ(pal::join_to_full_path("", {""}, ':'), ":");
}

// The result is everything before the last "/", so "a/b/" only loses its trailing slash. A path
// with no slash, or whose only slash comes first, gives an empty string and not "/".
TEST(Pal, PathGetDirectory) {
    struct Case { const char* path; const char* expected; };
    const Case cases[] = {{"/usr/bin/python3", "/usr/bin"}, {"/python3", ""}, {"python3", ""},
                          {"a/b", "a"}, {"a/b/", "a/b"}, {"/", ""}, {"", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(pal::path_get_directory(c.path), c.expected) << c.path;
    }
}

TEST(Pal, PathsAndEnvironment) {
    EXPECT_EQ(pal::build_path("/r", "netcore8.0", std::string("lib.so")), "/r/netcore8.0/lib.so");
    EXPECT_EQ(pal::build_path("", "x"), "x");
    // Parts are joined with a "/" without looking at how the first one ends, so a trailing slash
    // is doubled. An empty first part adds no separator.
    EXPECT_EQ(pal::build_path("/r/", "x"), "/r//x");
    EXPECT_TRUE(pal::path_is_relative(""));
    EXPECT_TRUE(pal::path_is_relative("a/b"));
    EXPECT_FALSE(pal::path_is_relative("/a"));
    // Leading digits are enough here and text without them gives 0, so a result of 0 does not tell
    // a real zero from bad input.
    EXPECT_EQ(pal::to_int("12abc"), 12);
    EXPECT_EQ(pal::to_int("abc"), 0);

    // Starts with old content to prove that a failed lookup clears the output instead of leaving
    // it.
    std::string value = "stale";
    ::unsetenv("BRIVEX_HOST_TEST_VAR");
    EXPECT_FALSE(pal::getenv("BRIVEX_HOST_TEST_VAR", value));
    EXPECT_EQ(value, "");
    ::setenv("BRIVEX_HOST_TEST_VAR", "", 1);
    // A variable that is set but empty is reported just like one that is not set.
    EXPECT_FALSE(pal::getenv("BRIVEX_HOST_TEST_VAR", value));
    ::setenv("BRIVEX_HOST_TEST_VAR", "v", 1);
    EXPECT_TRUE(pal::getenv("BRIVEX_HOST_TEST_VAR", value));
    EXPECT_EQ(value, "v");
    ::unsetenv("BRIVEX_HOST_TEST_VAR");

    const std::string exe = pal::get_entry_point_exe();
    EXPECT_FALSE(pal::path_is_relative(exe));
    EXPECT_TRUE(pal::is_file_exists(exe));
    EXPECT_TRUE(pal::is_file_exists(pal::path_get_directory(exe)));  // a readable folder passes
    EXPECT_FALSE(pal::is_file_exists("/nonexistent/brivex"));
}

TEST(MajorNetcorePath, PicksHighestFolderHoldingTheLibrary) {
    TempDir t;
    const std::string lib = host_files::kWrapperLibrary;
    // Each folder tests one rule: 10.0 is highest but starts without the library, "other" has the
    // wrong name, and "netcore8" gets the library but lacks a minor version. That leaves 6.0 and
    // 8.0, and 8.0 wins.
    for (const char* d : {"netcore6.0", "netcore8.0", "netcore10.0", "other", "netcore8"}) t.dir(d);
    t.file("netcore6.0/" + lib);
    t.file("netcore8.0/" + lib);
    t.file("netcore8/" + lib);
    t.file("netcore9.0");  // a regular file: never a runtime folder

    std::string out;
    ASSERT_TRUE(pal::get_major_netcore_path(t.root(), lib, out));
    EXPECT_EQ(out, t.path("netcore8.0"));
    out.clear();
    ASSERT_TRUE(pal::get_major_netcore_path(t.root() + "/", lib, out));  // one "/" only
    EXPECT_EQ(out, t.path("netcore8.0"));

    t.file("netcore10.0/" + lib);  // numeric order: 10 above 8
    ASSERT_TRUE(pal::get_major_netcore_path(t.root(), lib, out));
    EXPECT_EQ(out, t.path("netcore10.0"));
}

// The link has the higher version and leads to a folder with the library, so it wins. The path
// returned is that of the link itself, not of its target.
TEST(MajorNetcorePath, ConsidersSymbolicLinks) {
    TempDir t;
    const std::string lib = host_files::kWrapperLibrary;
    t.dir("netcore8.0");
    t.file("netcore8.0/" + lib);
    t.link(t.path("netcore8.0"), "netcore9.0");
    std::string out;
    ASSERT_TRUE(pal::get_major_netcore_path(t.root(), lib, out));
    EXPECT_EQ(out, t.path("netcore9.0"));
}

// Covers two failures: a well-named folder without the library, and a root that does not exist.
// Neither may touch the output.
TEST(MajorNetcorePath, NothingFoundLeavesOutUnchanged) {
    TempDir t;
    t.dir("netcore8.0");
    std::string out = "unchanged";
    EXPECT_FALSE(pal::get_major_netcore_path(t.root(), host_files::kWrapperLibrary, out));
    EXPECT_FALSE(pal::get_major_netcore_path(t.path("missing"), host_files::kWrapperLibrary, out));
    EXPECT_EQ(out, "unchanged");
}

namespace {

// The sub-folder names of root in the order the listing returns them, as get_app_folders sees them.
Strings listing_order(const std::string& root) {
    // The order of readdir depends on the file system, so expectations are worked out at run time
    // instead of being written down. The tree must not change between this listing and the call
    // under test.
    Strings names;
    DIR* dir = ::opendir(root.c_str());
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

// Reverse listing order, then velkan.
Strings expected_app_folders(const std::string& root, const Strings& taken, const std::string& suffix) {
    // Inserting at the front reverses the listing, and velkan is held back until the end wherever
    // it was listed. A listing of a, velkan, b gives b, a, velkan.
    Strings out;
    bool velkan = false;
    for (const std::string& name : listing_order(root)) {
        bool is_taken = false;
        for (const std::string& t : taken) is_taken = is_taken || t == name;
        if (!is_taken) continue;
        if (name == "velkan") {
            velkan = true;
        } else {
            out.insert(out.begin(), root + "/" + name + suffix);
        }
    }
    if (velkan) out.push_back(root + "/velkan" + suffix);
    return out;
}

}  // namespace

TEST(AppFolders, ReverseListingThenVelkan) {
    TempDir t;
    for (const char* d : {"a", "velkan", "b"}) t.dir(d);
    // A regular file in the root must not show up among the folders.
    t.file("plain");
    Strings folders;
    pal::get_app_folders(t.root(), false, folders);
    const Strings expected = expected_app_folders(t.root(), {"a", "b", "velkan"}, "");
    EXPECT_EQ(folders, expected);
    ASSERT_EQ(folders.size(), 3u);
    // Checks the last place against a literal path, so this rule does not rest on the helper
    // alone.
    EXPECT_EQ(folders.back(), t.path("velkan"));

    folders.clear();
    pal::get_app_folders(t.root() + "/", false, folders);  // one "/" only
    EXPECT_EQ(folders, expected);
}

TEST(AppFolders, DebugModeTakesDebugChildren) {
    TempDir t;
    // "b" has no debug child, so it must be left out entirely instead of falling back to the
    // folder itself.
    for (const char* d : {"a", "b", "velkan", "a/debug", "velkan/debug"}) t.dir(d);
    Strings folders;
    pal::get_app_folders(t.root(), true, folders);
    EXPECT_EQ(folders, expected_app_folders(t.root(), {"a", "velkan"}, "/debug"));
    // With only one folder besides velkan the order no longer depends on the listing, so it can be
    // spelled out.
    EXPECT_EQ(folders, (Strings{t.path("a/debug"), t.path("velkan/debug")}));
}

// Results are added to the caller's list, so what was there before must survive a root that cannot
// be listed.
TEST(AppFolders, UnreadableRootAddsNothing) {
    Strings folders = {"keep"};
    pal::get_app_folders("/nonexistent/brivex", false, folders);
    EXPECT_EQ(folders, Strings{"keep"});
}

// The runtime folder is appended only when it is not in the list yet. Duplicates already there are
// kept, and an empty runtime follows the same rule as any other text: it is added to {"/x"} but
// not to {"", "/x"}.
TEST(AppFolders, CompleteAppFolders) {
    struct Case { Strings folders; const char* runtime; Strings expected; };
    const Case cases[] = {
        {{"/x", "/y"}, "/y", {"/x", "/y"}},
        {{"/x", "/x"}, "/r", {"/x", "/x", "/r"}},
        {{}, "/r", {"/r"}},
        {{"/x"}, "", {"/x", ""}},
        {{"", "/x"}, "", {"", "/x"}},
    };
    for (const Case& c : cases) {
        // The call edits the list in place, so it works on a copy of the const case.
        Strings folders = c.folders;
        HostEnvironment::complete_app_folders(folders, c.runtime);
        EXPECT_EQ(folders, c.expected) << c.runtime;
    }
}

// The assembly is the first argument, but the text names the type first and puts the assembly in
// parentheses after it.
TEST(HostTexts, MissingMethodMessage) {
    EXPECT_EQ(missing_method_error_message("WrpInterop.Brivex.Diagram", "Brivex.Morvik.Interop.ObjectHost",
                                           "Dispose", -1),
              "While initializing the host for the 'Brivex.Morvik.Interop.ObjectHost (Assembly="
              "WrpInterop.Brivex.Diagram)' type, an error occurred - Method 'Dispose' not found (error=-1)");
}

TEST(HostTexts, CoreClrInitException) {
    const char* keys[] = {"TRUSTED_PLATFORM_ASSEMBLIES", "APP_PATHS", "APP_NI_PATHS",
                          "NATIVE_DLL_SEARCH_DIRECTORIES", "AppDomainCompatSwitch"};
    const char* values[] = {"", "/a:/r", "/a:/r", "/a:/r", "UseLatestBehaviorWhenTFMNotSpecified"};
    // The code is printed as unsigned hex without padding: -1 becomes 0xffffffff, and 0x1a2b below
    // stays 0x1a2b. Keys and values are paired by index, in the order given, after the domain name
    // and host path.
    const CoreClrInitException e(-1, "/usr/bin/python3", BrivexDomainName, 5, keys, values);
    EXPECT_STREQ(e.what(),
                 "coreclr_initialize failed (0xffffffff) [<APP_DOMAIN_NAME>='BrivexCLRHostDomain',"
                 "<HOST_EXE_PATH>='/usr/bin/python3',<TRUSTED_PLATFORM_ASSEMBLIES>='',<APP_PATHS>='/a:/r',"
                 "<APP_NI_PATHS>='/a:/r',<NATIVE_DLL_SEARCH_DIRECTORIES>='/a:/r',"
                 "<AppDomainCompatSwitch>='UseLatestBehaviorWhenTFMNotSpecified']");
    // With a count of 0 the arrays may be null, and the list ends after the two fixed entries.
    EXPECT_STREQ(CoreClrInitException(0x1a2b, "", "d", 0, nullptr, nullptr).what(),
                 "coreclr_initialize failed (0x1a2b) [<APP_DOMAIN_NAME>='d',<HOST_EXE_PATH>='']");
    EXPECT_STREQ(HostNotReady, "CLR Host is not ready");
}

TEST(HostTexts, LoaderFailuresNeverCallNull) {
    // The inner handler checks the message and then rethrows, because EXPECT_THROW must still see
    // the exception to check its type.
    EXPECT_THROW(
        {
            try {
                DynamicLibrary::load("/nonexistent/brivex/lib.so", "lib.so");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "DynamicLibrary::load");
                throw;
            }
        },
        std::runtime_error);
    // A library object that was never loaded must report a logic_error, the sign of wrong use, and
    // not the runtime_error of a failed load.
    const DynamicLibrary empty;
    EXPECT_THROW(empty.get_symbol<void (*)()>("x"), std::logic_error);

    const HostEnvironment host;  // never started: no function pointers
    void* out = nullptr;
    // Without a started runtime the call reports failure by a nonzero status instead of throwing,
    // and the output pointer stays null.
    EXPECT_NE(host.try_create_delegate("A", "T", "M", &out), 0);
    EXPECT_EQ(out, nullptr);
}
