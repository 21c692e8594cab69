/*
 * Plants files in a temporary state folder and checks which of them the search offers as a public
 * key, and what authorizing that key does to authorized_keys. The fixture supplies zeroed settings
 * that name the folder, and a key that the search fills and authorization then takes. The
 * parameterized table covers the contents that must give no offer, with 1 standing for an offer
 * and 0 for none.
 */
#include "credentials/offered_key.hpp"
#include "settings/settings.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A key ssh-keygen made, and what "ssh-keygen -l" says of it.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGt1Wubh+NZzUBbrbdIQS6tbem9VAU2s/Ods6sD8nNgJ owner@laptop";
const std::string kFingerprint = "SHA256:oqo6kiMTxkSvUkqJF2oPPMMrJrL71DvWSMQrIQ7kQeo";

class OfferedKeys : public testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&settings, 0, sizeof settings);
        std::strcpy(settings.state_dir, dir.path("state").c_str());
        ASSERT_EQ(::mkdir(settings.state_dir, 0700), 0);
    }
    std::string state(const std::string& name) const { return std::string(settings.state_dir) + "/" + name; }

    qgtest::TempDir dir;
    qg::Settings settings;
    qg::OfferedKey key;
};

TEST_F(OfferedKeys, OffersAKeyFileWithTheFingerprintSshKeygenShowsAndAuthorizesItOnce)
{
    qgtest::write_file(state("id_ed25519.pub"), kKey + "\n");
    ASSERT_EQ(qg::find_offered_key(settings, key), 1);
    EXPECT_STREQ(key.name, "id_ed25519.pub");
    EXPECT_STREQ(key.type, "ssh-ed25519");
    EXPECT_EQ(key.fingerprint, kFingerprint);
    EXPECT_STREQ(key.comment, "owner@laptop");

    // Added after the lines there are, the last one without its line end.
    qgtest::write_file(state("authorized_keys"), "# mine\nssh-rsa AAAA other");
    ASSERT_EQ(qg::authorize_key(settings, key), 0);
    EXPECT_EQ(qgtest::read_file(state("authorized_keys")), "# mine\nssh-rsa AAAA other\n" + kKey + "\n");
    EXPECT_EQ(qgtest::mode_of(state("authorized_keys")), 0600u);
    // The .pub file is still there, but its key now stands in authorized_keys, so a second search
    // has nothing left to offer.
    EXPECT_EQ(qg::find_offered_key(settings, key), 0);
}

// What is not one key line of its own, in a file of its own, or what is
// authorized already (with options in front), is not offered.
struct NotOffered {
    const char* why;
    std::string content;
    std::string authorized;
};

class KeyFilesNotOffered : public OfferedKeys, public testing::WithParamInterface<NotOffered> {};

TEST_P(KeyFilesNotOffered, AreLeftAlone)
{
    qgtest::write_file(state("id.pub"), GetParam().content);
    // With an empty string no authorized_keys is made at all, so those cases run without the file.
    if (!GetParam().authorized.empty())
        qgtest::write_file(state("authorized_keys"), GetParam().authorized);
    EXPECT_EQ(qg::find_offered_key(settings, key), 0) << GetParam().why;
}

// Dropping the first 11 characters of kKey removes "ssh-ed25519", so that case claims ssh-rsa in
// front of a blob that still names ssh-ed25519.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyFilesNotOffered,
    testing::Values(NotOffered{"authorized", kKey + "\n", "from=\"10.0.0.0/8\" " + kKey + "\n"},
                    NotOffered{"two lines", kKey + "\n" + kKey + "\n", ""},
                    NotOffered{"no key", "ssh-ed25519\n", ""},
                    NotOffered{"not base64", "ssh-ed25519 AAAA*AAA owner\n", ""},
                    NotOffered{"another type named inside", "ssh-rsa" + kKey.substr(11) + "\n", ""},
                    NotOffered{"empty", "", ""}));

TEST_F(OfferedKeys, ALinkOrAFolderIsNotAKeyFile)
{
    // The link leads to a valid key line, so being a link is the one thing that rules it out.
    qgtest::write_file(dir.path("elsewhere.pub"), kKey + "\n");
    ASSERT_EQ(::symlink(dir.path("elsewhere.pub").c_str(), state("id_ed25519.pub").c_str()), 0);
    ASSERT_EQ(::mkdir(state("folder.pub").c_str(), 0700), 0);
    EXPECT_EQ(qg::find_offered_key(settings, key), 0);
    // authorized_keys does not exist yet at this point, and a missing path is not a folder.
    EXPECT_FALSE(qg::authorized_keys_is_folder(settings));
    ASSERT_EQ(::mkdir(state("authorized_keys").c_str(), 0700), 0);
    EXPECT_TRUE(qg::authorized_keys_is_folder(settings));
}

}  // namespace
