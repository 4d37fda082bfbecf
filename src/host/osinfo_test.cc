/*
 * Checks the OS probes against fixture trees and literal inputs. Most tests build a SystemFacts
 * rooted at a fixture directory through InTree, so every file the probes read comes from that
 * tree. The rule tests call PkgMgrFromDistribution, PkgMgrFromOSRelease and ServiceManagerFromComm
 * directly. LogCapture collects log lines so tests can assert which failures are logged and which
 * stay silent.
 */
#include "host/osinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/test_support.h"
#include "host/system_facts.h"
#include "host/test_support.h"
#include "log/capture.h"

namespace orvix::host {
namespace {

using core::testing::ScratchDir;
using testing::FakeEnv;
using testing::Fixture;
using ::testing::HasSubstr;

// Environment lookup and listing come from FakeEnv, so the SystemFacts constructor does not
// replace them with the process environment.
SystemFacts InTree(const std::string& root) {
  return SystemFacts({.root = root, .env = FakeEnv().Lookup(), .env_list = FakeEnv().List()});
}

TEST(OSInfoTest, DescriptionAndPackageManagerOfEachDistribution) {
  struct Case {
    std::string tree;
    std::string description;
    std::string pkgmgr;
  };
  const Case cases[] = {
      {"debian12", "Debian GNU/Linux 12", "dpkg"},
      // DISTRIB_ID of /etc/lsb-release decides before the release files are looked at.
      {"ubuntu2204", "Ubuntu 22.04", "dpkg"},
      {"ubuntu2204-no-lsb", "Ubuntu 22.04", "unknown"},
      {"amazonlinux2", "Amazon Linux 2", "rpm"},
      {"amazon-ami", "Amazon Linux AMI release 2018.03", "rpm"},
      {"opensuse-leap", "openSUSE Leap 15.5", "rpm"},
      {"centos7", "CentOS Linux 7", "rpm"},
      // VERSION_ID is unquoted there, so only its name is known.
      {"fedora39", "Fedora Linux ", "rpm"},
      {"gentoo", " ", "unknown"},
      {"kali", "Kali GNU/Linux 2024.1", "dpkg"},
      {"lsb-program", "linux", "dpkg"},
      {"lsb-program-failing", "linux", "dpkg"},
      {"empty", "linux", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    SystemFacts facts = InTree(Fixture("os/" + c.tree));
    EXPECT_EQ(facts.OSDescription(), c.description);
    EXPECT_EQ(facts.PkgMgr(), c.pkgmgr);
  }
}

TEST(OSInfoTest, DistributionTable) {
  // Tab-separated lines go through the regex and space-separated ones through the literal labels.
  // The leading spaces of the openSUSE line pass because the label may appear anywhere in the
  // line. A Description line carries neither label.
  const std::pair<std::string, std::string> cases[] = {
      {"Distributor ID:\tDebian\nRelease:\t12\n", "dpkg"},
      {"Distributor ID:\tUbuntu", "dpkg"},
      {"Distributor ID: Linux Mint", "dpkg"},
      {"Distributor ID:\tKali", "dpkg"},
      {"Distributor ID:\tCentOS", "rpm"},
      {"Distributor ID:\tFedora", "rpm"},
      {"Distributor ID:\tSUSE", "rpm"},
      {"Distributor ID:\tAmazon", "rpm"},
      {"Operating System: Red Hat Enterprise Linux 9.3 (Plow)", "rpm"},
      {"  Operating System: openSUSE Leap 15.5", "rpm"},
      {"Distributor ID:\tRedHatEnterpriseServer", "unknown"},
      {"Distributor ID:\tArch", "unknown"},
      {"Description:\tDebian GNU/Linux 12 (bookworm)", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [output, want] : cases) {
    EXPECT_EQ(PkgMgrFromDistribution(output), want) << output;
  }
}

TEST(OSInfoTest, OSReleaseRule) {
  // ID_LIKE=debian is ignored because only lines beginning with "ID=" are read, so the ubuntu case
  // stays unknown.
  const std::pair<std::string, std::string> cases[] = {
      {"ID=debian\n", "dpkg"},
      {"ID=kali\n", "dpkg"},
      {"ID=\"opensuse-tumbleweed\"\n", "rpm"},
      {"ID=\"sles\"\n", "rpm"},
      {"ID=\"amzn\"\n", "rpm"},
      {"ID=ubuntu\nID_LIKE=debian\n", "unknown"},
      {"ID=fedora\nID=debian\n", "dpkg"},  // the last ID line wins
      {"ID=debian\nID=a=b\n", "unknown"},  // a malformed line ends the rule
      {"VERSION_ID=\"12\"\n", "unknown"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PkgMgrFromOSRelease(text), want) << text;
}

TEST(OSInfoTest, LsbRelease) {
  std::string out = InTree(Fixture("os/lsb-program")).LsbRelease();
  EXPECT_EQ(out,
            "Distributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 (bookworm)\n"
            "Release:\t12\nCodename:\tbookworm\n");
  EXPECT_EQ(InTree(Fixture("os/lsb-program-failing")).LsbRelease(), "");
  // A failing program and a tree without one both give "".
  EXPECT_EQ(InTree(Fixture("os/debian12")).LsbRelease(), "");
}

TEST(OSInfoTest, DescriptionScanStopsAtAnOverlongLine) {
  ScratchDir root;
  std::filesystem::create_directories(root.Sub("etc"));
  core::testing::WriteFile(
      root.Sub("etc/os-release"),
      "NAME=\"Debian\"\nX=" + std::string(70000, 'x') + "\nVERSION_ID=\"12\"\n");
  // 70000 characters exceed kMaxLine (65535), so the scan stops before VERSION_ID and the
  // description keeps only NAME and the separating space.
  EXPECT_EQ(InTree(root.path()).OSDescription(), "Debian ");
}

TEST(OSInfoTest, ListingFailureOfTheReleaseFilesIsLogged) {
  ScratchDir root;  // no /etc at all
  log::LogCapture logs;
  // With no /etc there is no lsb_release program and no lsb-release file, so PkgMgr reaches the
  // directory listing, and that listing's failure is logged.
  EXPECT_EQ(InTree(root.path()).PkgMgr(), "unknown");
  EXPECT_TRUE(logs.Contains(
      "level=error msg=\"Could not get list of files with operating system distribution "
      "information\""))
      << logs.Text();
}

TEST(OSInfoTest, ServiceManager) {
  const std::pair<std::string, std::string> comms[] = {
      {"systemd\n", "systemd"}, {"init\n", "init"}, {"docker-init\n", "init"},
      {"bash\n", "none"},       {"", "none"},
  };
  for (const auto& [comm, want] : comms) EXPECT_EQ(ServiceManagerFromComm(comm), want) << comm;

  log::LogCapture logs;
  EXPECT_EQ(InTree(Fixture("containers/baremetal")).ServiceManager(), "systemd");
  EXPECT_EQ(InTree(Fixture("containers/docker-cgroupv2")).ServiceManager(), "init");
  EXPECT_EQ(logs.Text(), "");

  const std::string kMessage =
      "Could not read cmdline file of process with pid 1 to detect service manager";
  // Without /proc/1/comm: expected inside a container, worth an error on a machine.
  ScratchDir container;
  std::filesystem::create_directories(container.Sub("proc/self"));
  core::testing::WriteFile(container.Sub(".dockerenv"), "");
  core::testing::WriteFile(container.Sub("proc/self/cpuset"), "/docker/0a1b\n");
  // No error is expected here, which by ServiceManager means the container instance ID read from
  // this tree is non-empty.
  EXPECT_EQ(InTree(container.path()).ServiceManager(), "none");
  EXPECT_FALSE(logs.Contains(kMessage)) << logs.Text();

  ScratchDir machine;
  std::filesystem::create_directories(machine.Sub("proc/2"));
  core::testing::WriteFile(machine.Sub("proc/2/status"), "Name:\tkthreadd\n");
  // This tree has no /proc/1/comm and, judging by the expected log, no container instance ID, so
  // the read failure is logged as an error.
  EXPECT_EQ(InTree(machine.path()).ServiceManager(), "none");
  EXPECT_TRUE(logs.Contains("level=error msg=\"" + kMessage + "\"")) << logs.Text();
}

TEST(OSInfoTest, DiskFreeSpace) {
  ScratchDir dir;
  log::LogCapture logs;
  // The root does not matter: DiskFreeSpace uses the path as given, so the scratch directory on
  // the real disk is measured.
  auto free = InTree("/").DiskFreeSpace(dir.path());
  ASSERT_TRUE(free.has_value()) << free.error().Text();
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(logs.Contains("msg=\"Calculating disk free space of " + dir.path() +
                            "\" freeSpace=" + std::to_string(*free)))
      << logs.Text();

  auto missing = InTree("/").DiskFreeSpace(dir.Sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "error reading disk free space: statfs " + dir.Sub("missing") +
                                        ": no such file or directory");
  // The errno of the failed statvfs survives the wrapping, so IsNotExist still recognizes the
  // cause.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace orvix::host
