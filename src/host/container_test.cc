/*
 * Tests ContainerInfo against fixture trees laid out like each runtime, and against files written
 * into a scratch root per case. The environment is always injected through FakeEnv. One table runs
 * every predicate and the identifier probe on each fixture. A second harness, CheckReader, runs
 * the Docker and non-Docker readers on single files. The rest covers the hexadecimal rule, the
 * host-name variable and both cgroup path lookups.
 */
#include "host/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/test_support.h"
#include "host/test_support.h"
#include "log/capture.h"

namespace orvix::host {
namespace {

using core::testing::ScratchDir;
using testing::FakeEnv;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each identifier must match what the same-named fixture's files contain.
constexpr char kDockerV1[] = "06c4479a99071d45b4e648c68cbffd3413db78cee1cb754e131b237ee26ee76b";
constexpr char kDockerV2[] = "cc1307cad67fd66194835989d5cad3e9bbc1ffa62d1648333fe3eee4583f49ea";
constexpr char kPodman[] = "17a67895e3bc1d90dac51a7e15f5c5c18d2194d123df714dda7b47253d18697a";
constexpr char kLibpod[] = "0743cb499f40131992fa730333941ed727bb5ca29ee325bef8a069c73433056a";
constexpr char kContainerd[] = "0a601b1c99f187184b997970f34fec7b8e02059f5c93b0706e1fc8ea44a8d554";
constexpr char kCri[] = "624c56d9d690fd6d333744f59938acc9391266d07dda84505ad074ef7cd0919a";
constexpr char kKubeDocker[] = "cba77dfc47fcfe6c360ee4971af435aa0469057252dfe40a87645aaf392fba24";

// The given map replaces the whole environment, so variables of the machine running the tests
// cannot change a result.
ContainerInfo InTree(const std::string& root, std::map<std::string, std::string> env = {}) {
  return ContainerInfo({.root = root, .env = FakeEnv(std::move(env)).Lookup()});
}

// One row per fixture tree and environment; the booleans are the expected answers of the five
// predicates.
struct DetectionCase {
  // The directory name under "containers/" in the fixtures.
  std::string tree;
  std::map<std::string, std::string> env;
  bool docker;
  bool non_docker;
  bool containerd;
  bool kubernetes;
  bool container;
  std::string id;
  std::string id_error;  // empty: none
};

TEST(ContainerInfoTest, DetectsTheRuntimeAndReadsTheIdentifier) {
  const std::map<std::string, std::string> k8s = {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"},
                                                  {"HOSTNAME", "web-7d9f8b6c5-x2x7q"}};
  // Columns after the environment: IsInDocker, IsInNonDockerContainer, IsRunInContainerd,
  // IsContainerInKubernetes, IsInContainer, then the identifier and the error text. The Docker
  // rows expect the non-Docker predicate true as well.
  const DetectionCase cases[] = {
      {"docker-cgroupv1", {}, true, true, false, false, true, kDockerV1, ""},
      {"docker-cgroupv2", {}, true, true, false, false, true, kDockerV2, ""},
      {"podman", {}, false, true, false, false, true, kPodman, ""},
      {"libpod-cgroupv1", {}, false, true, false, false, true, kLibpod, ""},
      {"containerd", {}, false, true, true, false, true, kContainerd, ""},
      {"cri-containerd", {}, false, true, true, true, true, kCri, ""},
      {"kubernetes-docker", {}, true, true, false, true, true, kKubeDocker, ""},
      // The runtime hides the identifier; the pod's host name stands in.
      {"kubernetes-cgroupv2", k8s, false, true, false, true, true, "web-7d9f8b6c5-x2x7q", ""},
      {"kubernetes-cgroupv2",
       {},
       false,
       true,
       false,
       true,
       true,
       "",
       "failed to detect container ID: empty container identifier"},
      {"baremetal",
       {},
       false,
       false,
       false,
       false,
       false,
       "",
       "failed to detect container ID: it is not a container instance"},
      {"baremetal",
       {{"CLUSTER_UID", "c-81"}},
       false,
       false,
       false,
       false,
       true,
       "",
       "failed to detect container ID: it is not a container instance"},
      {"baremetal",
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}},
       false,
       false,
       false,
       true,
       true,
       "",
       "failed to detect container ID: it is not a container instance"},
      // The variable names the container when nothing else does, and yields to what is found.
      {"baremetal",
       {{"ORVIX_CONTAINER_HOSTNAME", "edge-7"}},
       false,
       false,
       false,
       false,
       false,
       "edge-7",
       ""},
      {"docker-cgroupv2",
       {{"ORVIX_CONTAINER_HOSTNAME", "edge-7"}},
       true,
       true,
       false,
       false,
       true,
       kDockerV2,
       ""},
      {"podman",
       {{"ORVIX_CONTAINER_HOSTNAME", "edge-7"}},
       false,
       true,
       false,
       false,
       true,
       kPodman,
       ""},
  };
  // The debug lines from failed file reads are collected here, not asserted.
  log::LogCapture logs;
  for (const auto& c : cases) {
    // Trees repeat across rows, so the environment is part of the trace.
    SCOPED_TRACE(c.tree + " " + ::testing::PrintToString(c.env));
    ContainerInfo info = InTree(Fixture("containers/" + c.tree), c.env);
    EXPECT_EQ(info.IsInDocker(), c.docker);
    EXPECT_EQ(info.IsInNonDockerContainer(), c.non_docker);
    EXPECT_EQ(info.IsRunInContainerd(), c.containerd);
    EXPECT_EQ(info.IsContainerInKubernetes(), c.kubernetes);
    EXPECT_EQ(info.IsInContainer(), c.container);
    Probed id = info.ReadContainerInstanceID();
    EXPECT_EQ(id.value, c.id);
    // An absent error compares as "", matching the column's empty value.
    EXPECT_EQ(id.error ? id.error->Text() : "", c.id_error);
  }
}

TEST(ContainerInfoTest, ContainerHostnameEnv) {
  EXPECT_EQ(InTree(Fixture("containers/baremetal")).ReadContainerHostnameEnv(), "");
  EXPECT_EQ(InTree(Fixture("containers/baremetal")).ReadContainerIDIfHostnameEnvExists(), "");
  auto info = InTree(Fixture("containers/containerd"), {{"ORVIX_CONTAINER_HOSTNAME", "edge-7"}});
  EXPECT_EQ(info.ReadContainerHostnameEnv(), "edge-7");
  // The identifier found in the tree takes precedence over the variable's value.
  EXPECT_EQ(info.ReadContainerIDIfHostnameEnvExists(), kContainerd);
  // A variable set to "" behaves as unset.
  EXPECT_EQ(InTree(Fixture("containers/containerd"), {{"ORVIX_CONTAINER_HOSTNAME", ""}})
                .ReadContainerIDIfHostnameEnvExists(),
            "");
}

// The readers on single files: each case writes the files it names into an empty root.
struct ReaderCase {
  std::string name;
  // Keys are absolute paths taken below the scratch root.
  std::map<std::string, std::string> files;
  std::string id;
  std::string error;  // a prefix of the error text; empty: success
};

// Takes a member pointer so one harness serves both readers with the same case shape.
void CheckReader(const ReaderCase& c, base::Result<std::string> (ContainerInfo::*reader)() const) {
  SCOPED_TRACE(c.name);
  ScratchDir root;
  for (const auto& [path, text] : c.files) {
    // Paths like "/proc/self/cpuset" need their directories first.
    std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
    core::testing::WriteFile(root.path() + path, text);
  }
  // The reader runs with an empty environment.
  auto got = (InTree(root.path()).*reader)();
  if (c.error.empty()) {
    // On an unexpected failure, the error text is printed; on an unexpected success, the value is.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.id);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    // Only the start of the text is fixed, so a case like "open " need not spell out the rest of a
    // read error.
    EXPECT_THAT(got.error().Text(), StartsWith(c.error));
  }
}

// Copies of the paths container.cc keeps private, used as file keys.
constexpr char kCpuset[] = "/proc/self/cpuset";
constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kCgroup[] = "/proc/self/cgroup";

TEST(ContainerInfoTest, ReadDockerInstanceID) {
  // The last mountinfo line naming "containers" must be this one for the cgroup v2 case to find
  // "abc123".
  const std::string resolv =
      "590 582 259:2 /var/lib/docker/containers/abc123/resolv.conf /etc/resolv.conf rw - ext4\n";
  // The "cgroup v2 without the data directory" row mentions docker only in lowerdir, so the v2
  // error applies. "no docker" reaches the final error. The two "no" rows fail on the read itself.
  const ReaderCase cases[] = {
      {"cgroup v1", {{kCpuset, "/docker/abc123 \n"}}, "abc123", ""},
      {"kubernetes", {{kCpuset, "/kubepods/burstable/pod1/ffee\n"}}, "ffee", ""},
      {"cgroup v2",
       {{kCpuset, "/\n"},
        {kMountInfo, resolv + "591 582 0:5 / /dev/console rw - devpts devpts rw\n"}},
       "abc123",
       ""},
      {"cgroup v2 without the data directory",
       {{kCpuset, "/\n"}, {kMountInfo, "582 497 0:52 / / rw - overlay overlay lowerdir=/docker\n"}},
       "",
       "unable to read Docker on cgroup v2 instance identifier "},
      {"no docker",
       {{kCpuset, "/\n"}, {kMountInfo, "26 1 259:2 / / rw - ext4\n"}},
       "",
       "unable to read Docker instance identifier"},
      {"no cpuset", {}, "", "open "},
      {"no mountinfo", {{kCpuset, "/\n"}}, "", "open "},
  };
  for (const auto& c : cases) CheckReader(c, &ContainerInfo::ReadDockerInstanceID);
}

TEST(ContainerInfoTest, ReadNonDockerContainerID) {
  // Unlike the Docker reader, a missing file is not an error here. Only when no source yields a
  // part does "nothing readable" fail. In "odd-length parts", "abc" has odd length and "3:cpuset:"
  // has non-hex characters.
  const ReaderCase cases[] = {
      {"containerd", {{kCpuset, "/default/c0ffee\n"}}, "c0ffee", ""},
      {"libpod", {{kCpuset, "/machine.slice/libpod-beef01.scope\n"}}, "beef01", ""},
      {"cri-containerd",
       {{kCpuset, "/kubepods.slice/kubepods-pod1.slice/cri-containerd-0a0b0c.scope\n"}},
       "0a0b0c",
       ""},
      {"kubepods", {{kCpuset, "/kubepods/besteffort/pod9/dd00\n"}}, "dd00", ""},
      {"mount of the container store",
       {{kCpuset, "/\n"},
        {kMountInfo,
         "1 0 0:1 / / rw - overlay\n"
         "7 1 0:48 /containers/overlay-containers/a1b2c3/userdata/hosts /etc/hosts rw - tmpfs\n"}},
       "a1b2c3",
       ""},
      {"cgroup v1 lines",
       {{kCpuset, "/\n"}, {kCgroup, "3:cpuset:/system.slice/x\n2:pids:/ab12cd\n"}},
       "ab12cd",
       ""},
      // An empty part counts as hexadecimal: the root cgroup of v2 yields an empty identifier.
      {"cgroup v2 root", {{kCgroup, "0::/\n"}}, "", ""},
      {"odd-length parts",
       {{kCgroup, "3:cpuset:/abc\n"}},
       "",
       "unable to read container instance identifier"},
      {"nothing readable", {}, "", "unable to read container instance identifier"},
  };
  for (const auto& c : cases) CheckReader(c, &ContainerInfo::ReadNonDockerContainerID);
}

TEST(ContainerInfoTest, IsHexIdentifier) {
  // The empty string qualifies, which is what makes the cgroup v2 root read as an empty
  // identifier.
  EXPECT_TRUE(IsHexIdentifier(""));
  EXPECT_TRUE(IsHexIdentifier("00"));
  EXPECT_TRUE(IsHexIdentifier("DeadBeef"));
  EXPECT_TRUE(IsHexIdentifier(std::string(64, 'a')));
  // 64 characters pass and 66 fail, showing the upper bound.
  EXPECT_FALSE(IsHexIdentifier(std::string(66, 'a')));
  EXPECT_FALSE(IsHexIdentifier("abc"));
  EXPECT_FALSE(IsHexIdentifier("var0"));
}

TEST(ContainerInfoTest, CgroupPaths) {
  auto info = InTree(Fixture("containers/cri-containerd"));
  auto v1 = info.ReadContainerCgroupV1Path();
  ASSERT_TRUE(v1.has_value());
  // The cpuset text of this fixture without its line break.
  EXPECT_EQ(*v1,
            "/kubepods.slice/kubepods-besteffort.slice/"
            "kubepods-besteffort-pode78f6580_e642_4e55_869c_79641daaf3db.slice/"
            "cri-containerd-" +
                std::string(kCri) + ".scope");

  // This layout mounts cgroup v2 at /sys/fs/cgroup/unified.
  auto unified = ContainerInfo({.root = Fixture("containers/cri-containerd"),
                                .cgroup_root = "/sys/fs/cgroup/unified",
                                .env = FakeEnv().Lookup()});
  auto v2 = unified.ReadKubernetesContainerCgroupV2Path(kCri);
  ASSERT_TRUE(v2.has_value()) << v2.error().Text();
  // The v2 walk finds the same relative path the v1 cpuset names.
  EXPECT_EQ(*v2, *v1);
  // The first match in name order is the directory, not the files below it.
  auto sibling = unified.ReadKubernetesContainerCgroupV2Path(kKubeDocker);
  ASSERT_TRUE(sibling.has_value());
  EXPECT_THAT(*sibling,
              ::testing::EndsWith("/cri-containerd-" + std::string(kKubeDocker) + ".scope"));
  // With the default root, the result is relative to /sys/fs/cgroup and so begins with "/unified".
  EXPECT_THAT(*info.ReadKubernetesContainerCgroupV2Path(kCri), StartsWith("/unified/kubepods"));

  auto missing = unified.ReadKubernetesContainerCgroupV2Path("0badc0de");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "could not find cgroup for container with id 0badc0de");
  // The bare-metal tree yields an error for "ab", tested through the Result's boolean value.
  EXPECT_FALSE(InTree(Fixture("containers/baremetal")).ReadKubernetesContainerCgroupV2Path("ab"));
}

}  // namespace
}  // namespace orvix::host
