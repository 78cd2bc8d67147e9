// A stand-in program for launch tests: writes what it sees (arguments, environment, identity, working
// folder, open descriptors, session) to "probe-report-<pid>.txt" in its working folder, then waits to be
// killed (at most a minute).
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::string out;
  out += "pid=" + std::to_string(getpid()) + "\n";
  out += "sid=" + std::to_string(getsid(0)) + "\n";
  out += "uid=" + std::to_string(getuid()) + "\neuid=" + std::to_string(geteuid()) + "\n";
  out += "gid=" + std::to_string(getgid()) + "\negid=" + std::to_string(getegid()) + "\n";
  std::vector<gid_t> groups(getgroups(0, nullptr));
  groups.resize(getgroups(int(groups.size()), groups.data()));
  std::sort(groups.begin(), groups.end());
  for (gid_t g : groups)
    out += "group=" + std::to_string(g) + "\n";
  char cwd[4096];
  out += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (int i = 0; i < argc; ++i)
    out += "arg=" + std::string(argv[i]) + "\n";
  for (char** e = environ; *e; ++e)
    out += "env=" + std::string(*e) + "\n";
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
      out += "fd=" + std::string(e->d_name) + "\n";
    }
    closedir(d);
  }
  out += "end\n";
  std::string name = "probe-report-" + std::to_string(getpid()) + ".txt";
  std::string tmp = name + ".tmp";
  if (FILE* f = fopen(tmp.c_str(), "w")) {
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
    rename(tmp.c_str(), name.c_str());
  }
  for (int i = 0; i < 60; ++i)
    sleep(1);
  return 0;
}
