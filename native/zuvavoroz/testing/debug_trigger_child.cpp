// The crash triggers' child: loads a core by absolute path, gives it a crash folder and fires one
// trigger. Arguments: <library> <crash folder> <symbol>. Exit 2: the core or the symbol is missing.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* core = dlopen(argv[1], RTLD_NOW);
  if (!core) return 2;
  auto setCrashDir = reinterpret_cast<int32_t (*)(const char*)>(dlsym(core, "dravi_set_crash_dir"));
  auto trigger = reinterpret_cast<void (*)()>(dlsym(core, argv[3]));
  if (!setCrashDir || !trigger) return 2;
  if (setCrashDir(argv[2]) != 0) return 3;
  trigger();
  return 0;
}
