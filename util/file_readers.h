// Who may read a file besides its owner: what its mode and its access control list (ACL) grant, each
// group with the users in it, as the user and group databases name them.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace util {

struct FileReaders {
  // A group that may read the file, with its members: the users it lists and those whose primary
  // group it is.
  struct Group {
    std::string name;
    std::vector<std::string> members;
    bool byAcl = false;  // an entry of the ACL, not the file's own group
  };
  bool everyone = false;  // the permissions of others
  std::vector<Group> groups;
  std::vector<std::string> users;  // users the ACL names
};

// The readers of the open file `fd`, whose status is `st`.
FileReaders readersOf(int fd, const struct stat& st);

// The name of a user, or its number when the user database has none.
std::string userName(uid_t uid);

}  // namespace util
