#pragma once
// Counts what SQLite itself writes, by file: the database file, its write-ahead log, its
// rollback journal and everything else (temporary files), with the syncs and the
// checkpoints' copies, and how often each page of the database went to the log and to the file.
// Installed as the default file layer of the benchmark process, over the one SQLite had; the
// kernel's write_bytes counts pages dirtied, this counts the bytes asked for.
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace narv::bench {

class SqliteWrites {
 public:
  enum Kind { Database, Log, Journal, Other, Kinds };

  struct Figures {
    std::array<long long, Kinds> bytes{};
    std::array<long long, Kinds> syncs{};
  };

  // Once, before any connection opens.
  static void install() {
    static bool done = false;
    if (done) return;
    done = true;
    base() = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *base();
    vfs.zName = "counting";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
    vfs.xOpen = &open;
    sqlite3_vfs_register(&vfs, 1);
  }

  static Figures now() {
    Figures f;
    for (int k = 0; k < Kinds; ++k) {
      f.bytes[k] = counters().bytes[k].load();
      f.syncs[k] = counters().syncs[k].load();
    }
    return f;
  }

  // By page number (from 1): how many times the page was written to the log (a frame) and to
  // the database file, since install().
  struct PageWrites {
    std::vector<std::uint32_t> log, file;
  };
  static PageWrites pages() {
    std::lock_guard lock(page_mutex());
    return page_writes();
  }

  static Figures since(const Figures& before) {
    Figures f = now();
    for (int k = 0; k < Kinds; ++k) {
      f.bytes[k] -= before.bytes[k];
      f.syncs[k] -= before.syncs[k];
    }
    return f;
  }

 private:
  struct Counters {
    std::array<std::atomic<long long>, Kinds> bytes{};
    std::array<std::atomic<long long>, Kinds> syncs{};
  };
  // Our file, followed by the base layer's.
  struct File {
    sqlite3_file head;
    Kind kind;
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static sqlite3_vfs*& base() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
  }
  static Counters& counters() {
    static Counters c;
    return c;
  }
  static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static std::mutex& page_mutex() {
    static std::mutex m;
    return m;
  }
  static PageWrites& page_writes() {
    static PageWrites w;
    return w;
  }
  static void count_page(std::vector<std::uint32_t>& counts, std::uint32_t page) {
    std::lock_guard lock(page_mutex());
    if (counts.size() <= page) counts.resize(page + 1);
    ++counts[page];
  }

  static Kind kind_of(const char* name, int flags) {
    if (flags & SQLITE_OPEN_MAIN_DB) return Database;
    if (flags & SQLITE_OPEN_WAL) return Log;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) return Journal;
    (void)name;
    return Other;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = self(file);
    f->kind = kind_of(name, flags);
    int rc = base()->xOpen(base(), name, f->inner(), flags, out_flags);
    if (f->inner()->pMethods == nullptr) {
      file->pMethods = nullptr;
      return rc;
    }
    // One method table per version of the inner one, with write and sync counted.
    static sqlite3_io_methods methods;
    static std::atomic<bool> made{false};
    if (!made.exchange(true)) {
      methods = *f->inner()->pMethods;
      methods.xClose = [](sqlite3_file* p) {
        int r = self(p)->inner()->pMethods->xClose(self(p)->inner());
        return r;
      };
      methods.xRead = [](sqlite3_file* p, void* b, int n, sqlite3_int64 o) {
        return self(p)->inner()->pMethods->xRead(self(p)->inner(), b, n, o);
      };
      methods.xWrite = [](sqlite3_file* p, const void* b, int n, sqlite3_int64 o) {
        counters().bytes[self(p)->kind] += n;
        // A frame's 24-byte header comes first, beginning with the page's number; the database
        // file is written a whole page at a time.
        if (self(p)->kind == Log && n == 24) {
          const auto* h = static_cast<const unsigned char*>(b);
          count_page(page_writes().log,
                     std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3]);
        } else if (self(p)->kind == Database && n >= 512) {
          count_page(page_writes().file, static_cast<std::uint32_t>(o / n + 1));
        }
        return self(p)->inner()->pMethods->xWrite(self(p)->inner(), b, n, o);
      };
      methods.xTruncate = [](sqlite3_file* p, sqlite3_int64 s) {
        return self(p)->inner()->pMethods->xTruncate(self(p)->inner(), s);
      };
      methods.xSync = [](sqlite3_file* p, int fl) {
        ++counters().syncs[self(p)->kind];
        return self(p)->inner()->pMethods->xSync(self(p)->inner(), fl);
      };
      methods.xFileSize = [](sqlite3_file* p, sqlite3_int64* s) {
        return self(p)->inner()->pMethods->xFileSize(self(p)->inner(), s);
      };
      methods.xLock = [](sqlite3_file* p, int l) { return self(p)->inner()->pMethods->xLock(self(p)->inner(), l); };
      methods.xUnlock = [](sqlite3_file* p, int l) { return self(p)->inner()->pMethods->xUnlock(self(p)->inner(), l); };
      methods.xCheckReservedLock = [](sqlite3_file* p, int* r) {
        return self(p)->inner()->pMethods->xCheckReservedLock(self(p)->inner(), r);
      };
      methods.xFileControl = [](sqlite3_file* p, int op, void* a) {
        return self(p)->inner()->pMethods->xFileControl(self(p)->inner(), op, a);
      };
      methods.xSectorSize = [](sqlite3_file* p) { return self(p)->inner()->pMethods->xSectorSize(self(p)->inner()); };
      methods.xDeviceCharacteristics = [](sqlite3_file* p) {
        return self(p)->inner()->pMethods->xDeviceCharacteristics(self(p)->inner());
      };
      methods.xShmMap = [](sqlite3_file* p, int i, int s, int e, void volatile** m) {
        return self(p)->inner()->pMethods->xShmMap(self(p)->inner(), i, s, e, m);
      };
      methods.xShmLock = [](sqlite3_file* p, int o, int n, int fl) {
        return self(p)->inner()->pMethods->xShmLock(self(p)->inner(), o, n, fl);
      };
      methods.xShmBarrier = [](sqlite3_file* p) { self(p)->inner()->pMethods->xShmBarrier(self(p)->inner()); };
      methods.xShmUnmap = [](sqlite3_file* p, int d) {
        return self(p)->inner()->pMethods->xShmUnmap(self(p)->inner(), d);
      };
      methods.xFetch = [](sqlite3_file* p, sqlite3_int64 o, int n, void** out) {
        return self(p)->inner()->pMethods->xFetch(self(p)->inner(), o, n, out);
      };
      methods.xUnfetch = [](sqlite3_file* p, sqlite3_int64 o, void* b) {
        return self(p)->inner()->pMethods->xUnfetch(self(p)->inner(), o, b);
      };
    }
    file->pMethods = &methods;
    return rc;
  }
};

}  // namespace narv::bench
