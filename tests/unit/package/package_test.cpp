/*
 * Feeds verify_package a good archive and many variants of it, and checks the result, the messages
 * and what is left on disk. mutated() parses the good archive, applies one change and writes it
 * out again. Workspace stores the bytes in a file and verifies them against channel data that
 * info_for() computes from those same bytes, so the digest matches and the checks of the archive
 * itself are reached. verify_file() clears last_error first, so a message cannot stem from an
 * earlier call.
 */
#include "foundation/report.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "unit/package/zip_mutator.hpp"
#include "update/channel.hpp"
#include "update/package.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qgtest::TempDir;
using qgtest::mode_of;

namespace {

constexpr const char* kVersion = "0.3.2";
// One text for many different faults, so a test cannot tell from it which check refused the
// archive. A broken variant should therefore differ from the good one in a single point, or
// another check could hide a missing one.
constexpr const char* kInvalid = "Invalid, incomplete or incompatible Quillgate update archive.";
constexpr const char* kChecksum = "Update checksum mismatch. Download again.";

// One good package per test program; every broken one is derived from it.
const std::string& good_package()
{
    // Built on first use and then kept for the rest of the program. dir comes first because the
    // build writes into it; the tests work from the bytes in memory and get them as const, so none
    // can spoil them for the next.
    static TempDir dir;
    static std::string bytes = qgtest::read_file(qgtest::build_package(dir.path(), kVersion).archive);
    return bytes;
}

const std::string& stored_package()
{
    // A folder of its own keeps this build apart from the one in good_package().
    static TempDir dir;
    static std::string bytes =
        qgtest::read_file(qgtest::build_package(dir.path(), kVersion, {"--stored"}).archive);
    return bytes;
}

// Makes the channel text for these bytes and has the real parser turn it into an UpdateInfo. Given
// other bytes than the ones verified later, it yields a digest that does not match.
qg::UpdateInfo info_for(const std::string& archive, const std::string& version = kVersion)
{
    qg::UpdateInfo info{};
    std::string channel = qgtest::channel_for(version, archive);
    // EXPECT and not ASSERT, which would need a function returning void. After a failure the
    // caller goes on with info as the parser left it.
    EXPECT_EQ(qg::parse_update_info(channel.c_str(), qgtest::kTestModel, qgtest::kTestFirmware, info), 0);
    return info;
}

// message holds the last report only, while err has all that was printed, so an earlier report can
// still be seen there.
struct Outcome {
    int result;
    std::string message;  // last_error
    std::string err;      // everything reported
};

// Without a destination the package is checked but not extracted.
Outcome verify_file(const std::string& path, const qg::UpdateInfo& info, const char* destination = nullptr)
{
    qg::last_error[0] = '\0';
    testing::internal::CaptureStderr();
    int result = qg::verify_package(path.c_str(), info, qgtest::kTestModel, qgtest::kTestFirmware, destination);
    std::string err = testing::internal::GetCapturedStderr();
    return {result, qg::last_error, err};
}

// A scratch folder holding the package file and a destination with "bin".
struct Workspace {
    // Declared first, since both paths below are built from it.
    TempDir dir;
    std::string package = dir.path("package.zip");
    std::string destination = dir.path("tree");

    // The folder for the programs exists before the verifier runs; the package file does not,
    // until verify() writes it.
    Workspace() { fs::create_directories(destination + "/bin"); }

    // info is separate from bytes so that a test can pass a digest that belongs to something else.
    Outcome verify(const std::string& bytes, bool extract, const qg::UpdateInfo& info)
    {
        qgtest::write_file(package, bytes);
        return verify_file(package, info, extract ? destination.c_str() : nullptr);
    }
    Outcome verify(const std::string& bytes, bool extract = false) { return verify(bytes, extract, info_for(bytes)); }

    // Every path under the scratch folder, relative to it.
    std::set<std::string> listing() const
    {
        // A set, because directory iteration has no fixed order and whole listings are compared.
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            paths.insert(fs::relative(entry.path(), dir.path()).string());
        return paths;
    }
};

// The change is made on a parsed copy, so base can serve the next case as well.
std::string mutated(const std::function<void(zipmut::Archive&)>& change, const std::string& base = good_package())
{
    zipmut::Archive archive = zipmut::Archive::parse(base);
    change(archive);
    return archive.write();
}

// The settings default ends with a complete end record whose comment length
// reaches the end of the file.
std::string shadowed_end_record()
{
    zipmut::Archive archive = zipmut::Archive::parse(good_package());
    auto content = [](std::uint16_t length) {
        std::string record("PK\x05\x06", 4);
        record += std::string(8, '\0') + std::string("\x07\x00\x07\x00", 4) + std::string(8, '\0');
        record += static_cast<char>(length & 0xff);
        record += static_cast<char>(length >> 8);
        return "x=1\n" + record;
    };
    zipmut::Member& settings = archive.member("quillgate.conf.default");
    // Written twice, because the length depends on where the record lands. The first pass has 0
    // there and gives the position. The length takes two bytes whatever its value, so nothing
    // moves in the second pass.
    settings.set_stored(content(0));
    std::string bytes = archive.write();
    std::size_t fake = bytes.find(std::string("PK\x05\x06", 4));
    settings.set_stored(content(static_cast<std::uint16_t>(bytes.size() - fake - 22)));
    bytes = archive.write();
    // First and last match differ, so the archive does contain the signature more than once.
    EXPECT_NE(bytes.find(std::string("PK\x05\x06", 4)), bytes.rfind(std::string("PK\x05\x06", 4)));
    return bytes;
}

}  // namespace

TEST(VerifyPackage, AcceptsTheBuiltPackageAndExtractsTheSevenMembers)
{
    Workspace work;
    Outcome outcome = work.verify(good_package(), true);
    ASSERT_EQ(outcome.result, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");

    std::string source = QG_SOURCE_DIR;
    const std::string& tree = work.destination;
    // The launcher is called dist/launcher in the source tree and Quillgate.app once extracted. It
    // is not the program bin/quillgate.app, whose name differs in one capital.
    EXPECT_EQ(qgtest::read_file(tree + "/Quillgate.app"), qgtest::read_file(source + "/dist/launcher"));
    EXPECT_EQ(qgtest::read_file(tree + "/quillgate.conf.default"),
              qgtest::read_file(source + "/dist/quillgate.conf.default"));
    for (const char* name : {"quillgate", "quillgate.app", "dropbear", "dropbearkey", "vsftpd"}) {
        std::string path = tree + "/bin/" + name;
        // The content of each program includes its own name, so two members written to each
        // other's place would be noticed.
        EXPECT_EQ(qgtest::read_file(path), qgtest::arm_program(std::string(name) + " " + kVersion + "\n")) << name;
        EXPECT_EQ(mode_of(path), 0755u) << name;
    }
    EXPECT_EQ(mode_of(tree + "/Quillgate.app"), 0755u);
    EXPECT_EQ(mode_of(tree + "/quillgate.conf.default"), 0600u);
    EXPECT_EQ(work.listing().size(), 10u);  // package, tree, bin, two files, five programs
}

TEST(VerifyPackage, AcceptsTheShapesTheFormatAllows)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"stored members", stored_package()},
        {"central directory in another order", mutated([](zipmut::Archive& a) {
             std::reverse(a.members.begin(), a.members.end());
         })},
        {"extra fields and comments in the headers", mutated([](zipmut::Archive& a) {
             for (zipmut::Member& m : a.members) {
                 // An extra field is a two-byte id, a two-byte length and the data, low byte
                 // first: here the length is 5 and five bytes follow, nine in all. The central one
                 // below has length 0 and ends after its four bytes.
                 m.local_extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
                 m.central_extra = std::string("\x75\x78\x00\x00", 4);
                 m.central_comment = "member";
             }
         })},
        {"UTF-8 name flag", mutated([](zipmut::Archive& a) {
             for (zipmut::Member& m : a.members)
                 m.flags = 0x0800;
         })},
        {"ARM shared object", mutated([](zipmut::Archive& a) {
             // The 3 makes it a shared object in place of the usual executable;
             // position-independent programs have this type too.
             a.member("bin/vsftpd").set_stored(qgtest::elf_file(1, 3, 40, 0x05000000));
         })},
        // Farther from the end than the real end record, though its comment
        // length reaches the end of the file too: never looked at.
        {"earlier end-record signature", shadowed_end_record()},
    };
    for (const Case& c : cases) {
        Workspace work;
        Outcome outcome = work.verify(c.bytes, true);
        EXPECT_EQ(outcome.result, 0) << c.name << ": " << outcome.err;
    }
}

TEST(VerifyPackage, ChecksTheDigestBeforeAnythingElse)
{
    Workspace work;
    // One text that is no archive and one perfect package, each checked against the digest of the
    // same bytes with an "x" added. Both must fail with the checksum message, so the content plays
    // no part yet.
    for (const std::string& bytes : {std::string("not a zip archive at all, just text\n"), good_package()}) {
        Outcome outcome = work.verify(bytes, true, info_for(bytes + "x"));
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.message, kChecksum);
        EXPECT_EQ(outcome.err, std::string("quillgate: ") + kChecksum + "\n");
    }
    // After both rounds the destination still has nothing in it but its empty bin folder.
    EXPECT_EQ(work.listing(), (std::set<std::string>{"package.zip", "tree", "tree/bin"}));
}

TEST(VerifyPackage, RejectsEveryDeviationFromTheArchiveShape)
{
    using zipmut::Archive;
    using zipmut::Member;
    struct Case {
        const char* name;
        std::function<void(Archive&)> change;
    };
    const Case cases[] = {
        {"eight members", [](Archive& a) {
             // A copy of a good member, so that its data and sizes are in order and only the name
             // and the count are out of place.
             Member extra = a.member("quillgate.conf.default");
             extra.name = "system/share/quillgate/extra.conf";
             a.members.push_back(extra);
         }},
        {"six members", [](Archive& a) { a.members.pop_back(); }},
        {"a duplicated member", [](Archive& a) { a.members[6] = a.members[5]; }},
        {"seven records counted but eight present", [](Archive& a) {
             // The end record claims the usual seven, so the count alone looks right and the
             // eighth record has to be noticed in the directory itself.
             a.members.push_back(a.member("quillgate.conf.default"));
             a.members.back().name = "system/share/quillgate/extra.conf";
             a.record_count = 7;
         }},
        {"data descriptor flag", [](Archive& a) { a.member("bin/dropbear").flags = 0x0008; }},
        {"encryption flag", [](Archive& a) { a.member("bin/dropbear").flags = 0x0001; }},
        {"directory entry", [](Archive& a) {
             Member dir = a.member("quillgate.conf.default");
             dir.name = "system/share/quillgate/bin/";
             dir.set_stored("");
             // The upper 16 bits hold the Unix mode, here 040755 for a directory; 0x10 in the low
             // byte is the DOS attribute for the same.
             dir.external = (040755u << 16) | 0x10;
             a.members.push_back(dir);
         }},
        {"member marked as a directory", [](Archive& a) { a.member("bin/vsftpd").external = 040755u << 16; }},
        {"member marked as a symbolic link", [](Archive& a) { a.member("bin/vsftpd").external = 0120777u << 16; }},
        {"unknown method", [](Archive& a) { a.member("bin/dropbear").method = 12; }},
        {"unknown member name", [](Archive& a) { a.member("bin/vsftpd").name = "system/share/quillgate/bin/ftpd"; }},
        {"padding between members", [](Archive& a) { a.members[2].padding_after = "x"; }},
        {"gap before the central directory", [](Archive& a) { a.members.back().padding_after = std::string(1, '\0'); }},
        {"empty comment", [](Archive& a) { a.comment.clear(); }},
        {"CRLF manifest", [](Archive& a) {
             std::string crlf;
             // The manifest says the same as before and only its line ends change, so this passes
             // for a fault only if the text is compared strictly.
             for (char c : a.comment)
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             a.comment = crlf;
         }},
        {"manifest for another version", [](Archive& a) { a.comment.replace(a.comment.find("0.3.2"), 5, "0.3.3"); }},
        {"manifest for another platform", [](Archive& a) { a.comment.replace(a.comment.find("armv7"), 5, "armv8"); }},
        {"manifest without rules", [](Archive& a) { a.comment = "QG-PACKAGE-1\npocketbook-armv7-softfp\n0.3.2\n"; }},
        {"zero byte in the comment", [](Archive& a) { a.comment += std::string(1, '\0'); }},
        {"zero-byte member", [](Archive& a) { a.member("quillgate.conf.default").set_stored(""); }},
        {"deflate stream ending early", [](Archive& a) {
             Member& m = a.member("Quillgate.app");
             // The cut below makes sense only for a deflated member, which is method 8. ASSERT
             // leaves just this lambda: the archive would then be verified unchanged and the case
             // would fail again below.
             ASSERT_EQ(m.method, 8);
             m.set_data(m.data.substr(0, m.data.size() - 1));
         }},
        {"trailing bytes after the deflate stream", [](Archive& a) {
             // The stream still inflates to its end; the fault is the one byte left over behind
             // it.
             Member& m = a.member("Quillgate.app");
             m.set_data(m.data + "!");
         }},
        {"deflated size not as declared", [](Archive& a) { a.member("Quillgate.app").size += 1; }},
        {"stored sizes differ", [](Archive& a) {
             Member& m = a.member("bin/dropbear");
             // In a stored member both sizes have to agree. set_stored makes them so, and the next
             // line takes one off the uncompressed size.
             m.set_stored(qgtest::arm_program("x"));
             m.size -= 1;
         }},
        {"wrong CRC", [](Archive& a) { a.member("bin/dropbear").crc ^= 1; }},
        {"hard-float executable", [](Archive& a) {
             a.member("bin/dropbear").set_stored(qgtest::elf_file(1, 2, 40, 0x05000400));
         }},
        {"64-bit ARM executable", [](Archive& a) {
             // 183 is the ELF machine number of 64-bit ARM, where the other programs have 40 for
             // 32-bit ARM.
             a.member("bin/dropbear").set_stored(qgtest::elf_file(2, 2, 183, 0));
         }},
        {"x86 executable", [](Archive& a) { a.member("bin/dropbear").set_stored(qgtest::elf_file(1, 2, 3, 0)); }},
        {"relocatable object", [](Archive& a) { a.member("bin/dropbear").set_stored(qgtest::elf_file(1, 1, 40, 0)); }},
        {"big-endian ARM", [](Archive& a) {
             std::string elf = qgtest::arm_program("");
             // Byte 5 of an ELF header tells the byte order: 1 is little-endian, 2 is big-endian.
             elf[5] = 2;
             a.member("bin/dropbear").set_stored(elf);
         }},
        {"truncated ELF header", [](Archive& a) {
             // The header of a 32-bit ELF file has 52 bytes, so 51 is one short.
             a.member("bin/dropbear").set_stored(qgtest::arm_program("").substr(0, 51));
         }},
        {"launcher for another interpreter", [](Archive& a) {
             a.member("Quillgate.app").set_stored("#!/bin/bash\nexec true\n");
         }},
        {"launcher with a zero byte", [](Archive& a) {
             // The length of 18 is given because a plain literal would end at the zero byte and
             // lose it.
             a.member("Quillgate.app").set_stored(std::string("#!/bin/sh\nexit 0\n\0", 18));
         }},
        {"second end record nearest the end", [](Archive& a) {
             // Its comment reaches the end of the file exactly, so it is the
             // one considered, and its disk fields (no zero byte may appear
             // in the real comment) are wrong.
             a.comment += std::string("PK\x05\x06") + std::string(16, '\x01') + "\x01\x01" + std::string(0x0101, 'z');
         }},
    };
    for (const Case& c : cases) {
        Workspace work;
        std::string bytes = mutated(c.change);
        Outcome outcome = work.verify(bytes, true);
        EXPECT_EQ(outcome.result, -1) << c.name;
        EXPECT_EQ(outcome.message, kInvalid) << c.name << ": " << outcome.err;
        // Files extracted before the fault was found may remain in the tree, so the caller has to
        // discard it after a failure. What is checked here is that nothing landed outside it.
        for (const std::string& path : work.listing())
            EXPECT_TRUE(path == "package.zip" || path.rfind("tree", 0) == 0) << c.name << ": " << path;
    }
}

TEST(VerifyPackage, ReportsTheRuleFailureThenTheArchiveMessage)
{
    Workspace work;
    // The manifest is well formed, but its one rule does not cover the test reader and firmware.
    // The channel data has rules of its own and still parses, so it is the manifest that gets
    // refused.
    std::string bytes = mutated([](zipmut::Archive& a) {
        a.comment = "QG-PACKAGE-1\npocketbook-armv7-softfp\n0.3.2\n632 610\n";
    });
    Outcome outcome = work.verify(bytes);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.message, kInvalid);
    // The exact reason is printed first and the general text second; last_error keeps only the
    // second.
    EXPECT_EQ(outcome.err, std::string("quillgate: No compatible update for this reader and firmware API.\n") +
                               "quillgate: " + kInvalid + "\n");
}

TEST(VerifyPackage, RefusesToReplaceAnExistingFile)
{
    Workspace work;
    qgtest::write_file(work.destination + "/bin/dropbear", "old");
    Outcome outcome = work.verify(good_package(), true);
    EXPECT_EQ(outcome.result, -1);
    // This is the text of EEXIST, which an exclusive create gives. The message names the real
    // cause and is not followed by the general archive text.
    EXPECT_EQ(outcome.message, "Cannot create update file: File exists");
    EXPECT_EQ(qgtest::read_file(work.destination + "/bin/dropbear"), "old");
}

TEST(VerifyPackage, CannotReadAMissingFileOrASymbolicLink)
{
    Workspace work;
    // Computed from good bytes and used for all three paths, so for the link too the digest would
    // be right.
    qg::UpdateInfo info = info_for(good_package());
    EXPECT_EQ(verify_file(work.dir.path("missing.zip"), info).message, "Cannot read downloaded update.");
    qgtest::write_file(work.package, good_package());
    // The link leads to a good package, which leaves the link itself as the only reason to refuse.
    ASSERT_EQ(::symlink(work.package.c_str(), work.dir.path("link.zip").c_str()), 0);
    EXPECT_EQ(verify_file(work.dir.path("link.zip"), info).message, "Cannot read downloaded update.");
    // A folder can be opened for reading, so it gets the archive message and not the one about
    // reading.
    EXPECT_EQ(verify_file(work.dir.path("tree"), info).message, kInvalid);  // not a regular file
}
