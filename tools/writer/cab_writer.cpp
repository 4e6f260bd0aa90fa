/*
 * Packs folders of files into one cabinet or a chained set of cabinets, each no larger than a
 * given size. write_cabinets builds a Writer whose run first checks the options and entries and
 * records each file's offset in its folder's stream. It then compresses every folder, possibly on
 * several threads, by reading its files through a FolderStream and handing frames to the folder's
 * encoder, keeping the blocks in a Spool that moves to a temporary file once the spools' shared
 * memory passes 16 MiB. Only after all folders are compressed are blocks laid out into cabinets,
 * splitting a block across two cabinets when a set is allowed. Each cabinet's header, folder
 * records, file records and data blocks go to a CabinetSink in that order.
 */
#include "writer/cab_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <random>

#include "cabinet/cab.h"
#include "writer/file_io.h"
#include "writer/threads.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Special iFolder values of a file record: the file's bytes begin in the previous cabinet, run on
// into the next one, or both; close_cabinet picks one of them per file.
constexpr uint16_t IFOLDER_FROM_PREV = 0xFFFD;
constexpr uint16_t IFOLDER_TO_NEXT = 0xFFFE;
constexpr uint16_t IFOLDER_BOTH = 0xFFFF;
constexpr size_t MAX_FOLDERS_PER_CABINET = 0xFFFC;  // iFolder values above are continuations

// Appends v low byte first, as every cabinet integer is stored; 0x1234 gives the bytes 34 12.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// Low half first, so 0x4643534D comes out as the bytes 4D 53 43 46.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v));
  put16(out, uint16_t(v >> 16));
}

// Appends the bytes and one terminating NUL; names reaching here were checked for embedded NULs,
// so a reader sees the whole name.
void put_string(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// Makes a name printable for an error message: at most 60 bytes, control bytes replaced by '?',
// "..." added when cut, and the result quoted.
std::string describe_name(const std::string& name) {
  std::string shown;
  for (unsigned char c : name.substr(0, 60)) shown += (c < 0x20 || c == 0x7F) ? '?' : char(c);
  if (name.size() > 60) shown += "...";
  return "'" + shown + "'";
}

// Memory that the spools of one write share; beyond it they go to files.
struct SpoolBudget {
  // Bytes held in memory by all spools together; atomic because several folders may be compressed
  // at once.
  std::atomic<uint64_t> used{0};
};

// Holds one folder's compressed blocks until its cabinet is written: in memory
// while the writer's budget lasts, then in a temporary file of the spool
// folder.
class Spool {
 public:
  // With an empty dir the spool never moves to a file and keeps everything in memory.
  Spool(const fs::path& dir, SpoolBudget& budget) : dir_(dir), budget_(budget) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // Gives its in-memory bytes back to the shared budget; after a spill memory_ is empty, so
  // nothing is subtracted twice.
  ~Spool() {
    budget_.used.fetch_sub(memory_.size());
    file_.reset();
  }

  // Moves to a file when the shared total plus this append would pass the limit; once file-backed
  // it stays so, and later appends go straight to the file.
  void append(const uint8_t* bytes, size_t count) {
    if (!file_ && !dir_.empty() && budget_.used.load() + count > MEMORY_LIMIT) spill();
    if (file_) {
      if (std::fwrite(bytes, 1, count, file_.get()) != count) fail("write");
    } else {
      memory_.insert(memory_.end(), bytes, bytes + count);
      budget_.used.fetch_add(count);
    }
  }

  // Called once everything is appended.
  void finish() {
    // Flushes buffered writes so that a failed write is reported here rather than on a later read.
    if (file_ && std::fflush(file_.get()) != 0) fail("write");
  }

  // The caller must keep offset + count within the bytes appended; the in-memory path copies
  // without a bounds check.
  void read_at(uint64_t offset, uint8_t* out, size_t count) {
    if (!file_) {
      std::memcpy(out, memory_.data() + offset, count);
      return;
    }
    // Seeks before every read because the stream position is left wherever the last write or read
    // ended.
    if (!seek_file(file_.get(), int64_t(offset)) || std::fread(out, 1, count, file_.get()) != count)
      fail("read back");
  }

 private:
  // 16 << 20 = 16777216 bytes, shared by all spools of one write rather than per spool.
  static constexpr uint64_t MEMORY_LIMIT = uint64_t(16) << 20;

  // Tries an unnamed O_TMPFILE first where the platform has it; otherwise, or when that fails, up
  // to 16 random names in the spool folder. Whatever was kept in memory is then copied to the file
  // so the store stays one run of bytes, and its memory goes back to the budget.
  void spill() {
#ifdef O_TMPFILE
    // A file without a name cannot outlive the run, however the run ends.
    const int fd = open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // When fdopen fails the descriptor is closed and the loop below gets its chance.
    if (fd >= 0 && !(file_ = FilePtr(fdopen(fd, "w+b")))) close(fd);
#endif
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
      char name[40];
      // A random 32-bit value as eight hex digits, so each try picks a fresh name.
      std::snprintf(name, sizeof name, "cabsfx-spool-%08x.tmp", unsigned(random()));
      fs::path candidate = dir_ / name;
      std::error_code ec;
      // A name already present is skipped rather than overwritten.
      if (fs::exists(candidate, ec)) continue;
#ifndef _WIN32
      file_ = open_file(candidate, "w+b");
      // Read back through the open stream only: once its name is gone, it
      // cannot outlive the run.
      if (file_) fs::remove(candidate, ec);
#else
      file_ = open_file(candidate, "w+bD");  // gone when closed, however the run ends
#endif
    }
    // All ways failed; errno still holds the last failure for the message.
    if (!file_) fail("create");
    if (!memory_.empty() &&
        std::fwrite(memory_.data(), 1, memory_.size(), file_.get()) != memory_.size())
      fail("write");
    budget_.used.fetch_sub(memory_.size());
    memory_.clear();
    // clear alone keeps the capacity; shrinking actually releases the memory counted out of the
    // budget.
    memory_.shrink_to_fit();
  }

  // The spool's own name means nothing to the user; its folder does.
  [[noreturn]] void fail(const char* what) const {
    throw CabWriterError(std::string("cannot ") + what + " a temporary file in " + path_text(dir_) +
                         ": " + std::strerror(errno));
  }

  // Folder for temporary files; empty means never spill.
  fs::path dir_;
  SpoolBudget& budget_;
  // Null while the bytes are in memory.
  FilePtr file_;
  std::vector<uint8_t> memory_;
};

// Feeds a folder's uncompressed stream from its entries, file after file.
class FolderStream {
 public:
  // Keeps a reference to the entries, so the vector must outlive the stream.
  explicit FolderStream(const std::vector<CabEntry>& entries) : entries_(entries) {}

  // Fills up to `count` bytes; returns the count filled (short only at the end).
  size_t read(uint8_t* out, size_t count) {
    size_t filled = 0;
    // Moves across entry boundaries inside one call, so a single read may take bytes from several
    // files.
    while (filled < count && index_ < entries_.size()) {
      const CabEntry& entry = entries_[index_];
      // An entry is closed only when a read reaches its end, so zero-size entries pass through
      // here too, and the last entry is closed only by a read made after the stream's total has
      // been delivered.
      if (done_in_entry_ == entry.size) {
        finish_entry();
        continue;
      }
      // Takes the smaller of what the caller still wants and what the entry still has: 100 wanted
      // with 30 left in the file gives 30.
      const size_t want = size_t(std::min<uint64_t>(count - filled, entry.size - done_in_entry_));
      if (entry.source.empty()) {
        std::memcpy(out + filled, entry.data.data() + done_in_entry_, want);
      } else {
        // Only one source file is open at a time; finish_entry closes it before the next entry.
        if (!file_) {
          file_ = open_file(entry.source, "rb");
          if (!file_)
            throw CabWriterError("cannot open " + path_text(entry.source) + ": " +
                                 std::strerror(errno));
        }
        // Cleared so that strerror reports this read's failure and not an older one.
        errno = 0;
        const size_t got = std::fread(out + filled, 1, want, file_.get());
        // A short read is an error when ferror is set, and otherwise means the file now holds
        // fewer bytes than its recorded size.
        if (got != want) {
          throw CabWriterError(path_text(entry.source) +
                               (std::ferror(file_.get())
                                    ? std::string(": cannot read: ") + std::strerror(errno)
                                    : std::string(": file became shorter while packing")));
        }
      }
      filled += want;
      done_in_entry_ += want;
    }
    return filled;
  }

 private:
  // Checks that the file ended exactly at its recorded size by trying one more byte, then checks
  // its modification time against the one taken earlier, and moves to the next entry.
  void finish_entry() {
    const CabEntry& entry = entries_[index_];
    if (file_) {
      if (std::fgetc(file_.get()) != EOF)
        throw CabWriterError(path_text(entry.source) + ": file grew while packing");
      file_.reset();
    } else if (!entry.source.empty() && entry.size == 0) {
      // An empty source is still checked for existence and size.
      FilePtr f = open_file(entry.source, "rb");
      if (!f)
        throw CabWriterError("cannot open " + path_text(entry.source) + ": " +
                             std::strerror(errno));
      if (std::fgetc(f.get()) != EOF)
        throw CabWriterError(path_text(entry.source) + ": file grew while packing");
    }
    // Written to while it was read, or after its date was taken: what was
    // read may mix old and new bytes, and the stored date is not theirs.
    std::error_code ec;
    // A default source_time turns the date check off.
    if (entry.source_time != fs::file_time_type{} &&
        fs::last_write_time(entry.source, ec) != entry.source_time)
      throw CabWriterError(path_text(entry.source) + ": file changed while packing");
    ++index_;
    done_in_entry_ = 0;
  }

  const std::vector<CabEntry>& entries_;
  // Entry being read and the bytes of it already delivered.
  size_t index_ = 0;
  uint64_t done_in_entry_ = 0;
  FilePtr file_;
};

// Built by validate for each folder: its compression type word, the largest compressed block it
// allows, each file's start in the uncompressed stream, and the stream's total size.
struct FolderPlan {
  uint16_t type_word = 0;
  uint32_t capacity = 0;
  std::vector<uint64_t> offsets;  // uoffFolderStart of every entry
  uint64_t total = 0;
};

// A folder's data block as its encoder made it.
struct BlockRecord {
  uint32_t size;          // compressed bytes
  uint16_t uncompressed;  // bytes of the folder's stream
  uint32_t sum;           // checksum of the compressed bytes alone
};

// Blocks are in stream order and their bytes lie back to back in the store, so block i starts at
// the sum of the earlier blocks' sizes, which is how run computes store_at.
struct FolderOutput {
  std::vector<BlockRecord> blocks;
  std::unique_ptr<Spool> store;  // the blocks' bytes, one after the other
};

// A CFDATA of a cabinet: a whole block, or one of the two pieces of a block
// split between two cabinets.
struct Piece {
  size_t folder;
  uint64_t store_at;  // where its bytes lie in the folder's store
  uint32_t size;
  uint16_t uncompressed;  // 0 for the first piece of a split block
  // False for either piece of a split block; the header checksum of such a piece is then computed
  // from its bytes when it is written.
  bool whole;
  uint32_t sum;  // of the bytes alone, for a whole block
};

struct FolderInCabinet {
  size_t folder;           // index among the writer's folders
  uint64_t data_start;     // where its first block lies among the cabinet's data
  uint32_t blocks = 0;     // CFDATA pieces in this cabinet
  bool continued = false;  // began in the previous cabinet
};

// from_prev marks a file listed again because its bytes go on from the previous cabinet.
struct FileInCabinet {
  size_t folder;
  size_t entry;
  bool from_prev;
};

// index counts cabinets from 0 within this write; first_cabinet_index is added when the header is
// written.
struct OpenCabinet {
  unsigned index = 0;
  std::vector<FolderInCabinet> folders;
  std::vector<FileInCabinet> files;
  uint64_t list_bytes = 0;  // folder records and file records
  std::vector<Piece> pieces;
  uint64_t data_bytes = 0;  // data blocks with their headers
  // Lets the first open_cabinet keep index 0 while later calls advance it.
  bool opened = false;
};

class Writer {
 public:
  // Keeps references to the folders, options and sink; all must outlive run.
  Writer(std::vector<CabFolderInput>& folders, const CabWriterOptions& options, CabinetSink& sink)
      : inputs_(folders), options_(options), sink_(sink) {}

  // Every folder is compressed first (several at once when asked), then laid
  // out into cabinets and written: the layout depends only on the blocks, so
  // the output is the same however many folders were compressed together.
  CabWriteSummary run() {
    validate();
    compress_all();
    // The content ID needs the compressed blocks, so it can only be taken after compress_all.
    set_id_ = options_.set_id_from_content ? content_set_id() : options_.set_id;
    open_cabinet();
    for (size_t f = 0; f < inputs_.size(); ++f) {
      begin_folder(f);
      // offset is the block's start in the uncompressed stream; store_at is its start in the
      // folder's store.
      uint64_t offset = 0, store_at = 0;
      for (const BlockRecord& block : outputs_[f].blocks) {
        place_block(f, offset, block, store_at);
        offset += block.uncompressed;
        store_at += block.size;
      }
    }
    // The last cabinet is closed with no next link and no boundary.
    close_cabinet(true, std::nullopt);
    summary_.uncompressed_bytes = grand_total_;
    return summary_;
  }

 private:
  // 4-byte checksum, 2-byte compressed size and 2-byte uncompressed size, then the per-block
  // reserve.
  uint32_t data_header_size() const { return 8u + options_.data_reserve; }
  // 4-byte data offset, 2-byte block count and 2-byte type word, then the per-folder reserve.
  uint32_t folder_record_size() const { return 8u + options_.folder_reserve; }
  // The reserve fields are written when asked for or whenever any reserve size is nonzero.
  bool reserve_flag() const {
    return options_.reserve_flag || options_.header_reserve || options_.folder_reserve ||
           options_.data_reserve;
  }

  // Without a naming callback the name is empty and is written as a lone NUL.
  std::string name_of(unsigned index) const {
    return options_.cabinet_name ? options_.cabinet_name(index) : std::string();
  }
  std::string disk_of(unsigned index) const {
    return options_.disk_name ? options_.disk_name(index) : std::string();
  }

  void check_chain_name(const std::string& s, const char* what) const {
    if (s.size() > CAB_MAX_NAME)
      throw CabWriterError(std::string(what) + " " + describe_name(s) +
                           " is longer than 255 bytes");
    if (s.find('\0') != std::string::npos)
      throw CabWriterError(std::string(what) + " contains a NUL byte");
  }

  // 36 bytes of fixed header, 4 more for the reserve sizes plus the header reserve, and a name and
  // disk string with NULs for each link; with no reserve, a previous link "a.cab"/"d1" makes 36 +
  // 6 + 3 = 45 bytes.
  uint64_t fixed_header_size(unsigned index, bool with_next) const {
    uint64_t size = 36;
    if (reserve_flag()) size += 4 + options_.header_reserve;
    if (index > 0) size += name_of(index - 1).size() + 1 + disk_of(index - 1).size() + 1;
    if (with_next) size += name_of(index + 1).size() + 1 + disk_of(index + 1).size() + 1;
    return size;
  }

  uint64_t current_size() const {
    // During layout a next link is counted whenever sets are allowed, since whether another
    // cabinet follows is not yet known; the final cabinet is later written without it and comes
    // out smaller than measured here.
    return fixed_header_size(cab_.index, options_.allow_set) + cab_.list_bytes + cab_.data_bytes;
  }

  // 16 fixed bytes (size, folder offset, iFolder, date, time, attributes) plus the name and its
  // NUL.
  uint64_t file_record_size(const CabEntry& e) const { return 16 + e.name.size() + 1; }

  // Checks everything that can be checked before any file is read and fills plans_ and
  // grand_total_; a failure here means nothing was compressed or written.
  void validate() {
    if (options_.max_cabinet_size == 0 || options_.max_cabinet_size > CAB_MAX_CABINET)
      throw CabWriterError("cabinet size limit must lie between 1 and 2147483647 bytes");
    if (options_.header_reserve_bytes.size() > options_.header_reserve)
      throw CabWriterError("header reserve bytes exceed the header reserve size");
    if (options_.allow_set && !options_.cabinet_name)
      throw CabWriterError("a cabinet set needs names for its cabinets");
    if (inputs_.empty()) throw CabWriterError("a cabinet needs at least one folder");
    size_t all_files = 0;
    plans_.resize(inputs_.size());
    for (size_t f = 0; f < inputs_.size(); ++f) {
      const CabFolderInput& in = inputs_[f];
      FolderPlan& plan = plans_[f];
      if (!in.encoder) throw CabWriterError("folder " + std::to_string(f) + " has no encoder");
      plan.type_word = in.encoder->type_word();
      plan.capacity = cab_block_capacity(plan.type_word);
      if (plan.capacity == 0)
        throw CabWriterError("folder " + std::to_string(f) + ": unknown compression type word " +
                             std::to_string(plan.type_word));
      if (in.entries.size() > CAB_MAX_FILES)
        throw CabWriterError("folder " + std::to_string(f) + " has " +
                             std::to_string(in.entries.size()) +
                             " files; a cabinet holds at most 65535");
      for (const CabEntry& e : in.entries) {
        if (e.name.empty()) throw CabWriterError("a file has an empty stored name");
        if (e.name.size() > CAB_MAX_NAME)
          throw CabWriterError("stored name " + describe_name(e.name) + " is " +
                               std::to_string(e.name.size()) + " bytes; at most 255 fit");
        if (e.name.find('\0') != std::string::npos)
          throw CabWriterError("stored name " + describe_name(e.name) + " contains a NUL byte");
        if (e.source.empty() && e.size != e.data.size())
          throw CabWriterError("file " + describe_name(e.name) + ": size differs from its data");
        if (e.size > 0xFFFFFFFFull)
          throw CabWriterError("file " + describe_name(e.name) +
                               " is larger than the format's 4 GiB - 1 bytes");
        // Each file starts where the previous ended: sizes 10, 0 and 5 give offsets 0, 10 and 10
        // and a total of 15.
        plan.offsets.push_back(plan.total);
        plan.total += e.size;
        if (plan.total > CAB_MAX_FOLDER_BYTES)
          throw CabWriterError("folder " + std::to_string(f) +
                               ": uncompressed size exceeds the format's 32-bit offsets");
      }
      all_files += in.entries.size();
      grand_total_ += plan.total;
    }
    // The totals across folders limit only a single cabinet; in a set, files and folders spread
    // over several cabinets.
    if (!options_.allow_set) {
      if (all_files > CAB_MAX_FILES)
        throw CabWriterError(std::to_string(all_files) + " files; a cabinet holds at most 65535");
      if (inputs_.size() > MAX_FOLDERS_PER_CABINET)
        throw CabWriterError("too many folders for one cabinet");
    }
  }

  // Reads folder f's files and has its encoder turn them into blocks.
  // `stop` ends the work early when another folder failed.
  void compress_folder(size_t f, const std::function<void(uint64_t)>& done,
                       const std::atomic<bool>& stop) {
    const FolderPlan& plan = plans_[f];
    FolderOutput& out = outputs_[f];
    // The spool is created here, so each folder's store exists only once compression of that
    // folder has started.
    out.store = std::make_unique<Spool>(options_.spool_dir, budget_);
    FolderStream stream(inputs_[f].entries);
    BlockEncoder& encoder = *inputs_[f].encoder;
    // Groups always start at the folder's start, whatever else varies.
    const size_t group = size_t{std::max(encoder.group_frames(), 1u)} * CAB_FRAME_SIZE;
    std::vector<uint8_t> frames(group);
    std::vector<std::vector<uint8_t>> blocks;
    // The encoder learns the total before any frame arrives, and the last call below is flagged.
    encoder.expect_stream_size(plan.total);
    uint64_t offset = 0;
    while (offset < plan.total) {
      if (stop.load()) return;
      // Each group is full except possibly the final one, which takes whatever is left of the
      // stream.
      size_t want = size_t(std::min<uint64_t>(group, plan.total - offset));
      if (stream.read(frames.data(), want) != want)
        throw CabWriterError("folder " + std::to_string(f) + ": input ended early");
      const bool last = offset + want == plan.total;
      blocks.clear();
      std::string error;
      if (!encoder.encode_frames(std::span<const uint8_t>(frames.data(), want), last, blocks,
                                 error))
        throw CabWriterError("folder " + std::to_string(f) + ": " + error);
      // One block per frame, rounded up: a group of one frame plus 100 bytes must give two blocks.
      if (blocks.size() != (want + CAB_FRAME_SIZE - 1) / CAB_FRAME_SIZE)
        throw CabWriterError("folder " + std::to_string(f) + ": encoder gave " +
                             std::to_string(blocks.size()) + " data blocks for " +
                             std::to_string(want) + " bytes");
      for (const std::vector<uint8_t>& block : blocks) {
        // Every block takes a full frame except the group's final one, which takes what is left;
        // for one frame plus 100 bytes that is a full frame, then 100.
        const size_t n = std::min<size_t>(CAB_FRAME_SIZE, want);
        check_block(f, n, block.size());
        out.blocks.push_back({uint32_t(block.size()), uint16_t(n),
                              CabChecksum(block.data(), uint32_t(block.size()), 0)});
        out.store->append(block.data(), block.size());
        want -= n;
        offset += n;
        done(n);
      }
    }
    // Entries are all consumed (zero-length tail files are checked too).
    uint8_t extra;
    // This read closes the last entries, so a final file that grew and zero-length files at the
    // end are checked too; it returns 0 when the stream holds nothing more.
    if (stream.read(&extra, 1) != 0)
      throw CabWriterError("folder " + std::to_string(f) + ": more input than announced");
    out.store->finish();
  }

  void compress_all() {
    const size_t count = inputs_.size();
    outputs_.resize(count);
    std::atomic<bool> stop{false};
    // At least one thread, and never more than there are folders.
    const unsigned jobs = unsigned(std::min<size_t>(std::max(options_.jobs, 1u), count));
    // With one thread progress is reported from each block directly, in the calling thread.
    if (jobs == 1) {
      for (size_t f = 0; f < count; ++f)
        compress_folder(
            f,
            [this](uint64_t bytes) {
              done_ += bytes;
              if (options_.progress) options_.progress(done_, grand_total_);
            },
            stop);
      return;
    }
    // Each thread takes the next folder not yet begun; a failure stops the
    // others, and the failure of the lowest folder is the one reported.
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> done{0};
    std::vector<std::exception_ptr> errors(count);
    auto work = [&] {
      // fetch_add hands each folder index to exactly one thread; threads stop taking folders once
      // stop is set.
      for (size_t f; !stop.load() && (f = next.fetch_add(1)) < count;) {
        try {
          compress_folder(
              f, [&done](uint64_t bytes) { done.fetch_add(bytes); }, stop);
        } catch (...) {
          // Errors are kept by folder index so the loop after run_threads rethrows the lowest
          // failing folder first.
          errors[f] = std::current_exception();
          stop.store(true);
        }
      }
    };
    // Progress is reported only when the shared count has moved since the last report.
    auto tick = [&] {
      const uint64_t now = done.load();
      if (options_.progress && now != done_) options_.progress(now, grand_total_);
      done_ = now;
    };
    run_threads(jobs, work, tick);
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }

  // A set ID that the cabinets' contents decide: a hash of every file record,
  // every block (sizes and checksum) and the reserve areas.
  uint16_t content_set_id() const {
    // 64-bit FNV-1a offset basis; each mixed byte is XORed in and multiplied by the FNV prime.
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    auto mix = [&hash](uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 1099511628211ull;
      }
    };
    mix(options_.header_reserve, 2);
    mix(options_.folder_reserve, 1);
    mix(options_.data_reserve, 1);
    for (uint8_t b : options_.header_reserve_bytes) mix(b, 1);
    for (size_t f = 0; f < inputs_.size(); ++f) {
      mix(plans_[f].type_word, 2);
      for (const CabEntry& e : inputs_[f].entries) {
        for (char c : e.name) mix(uint8_t(c), 1);
        mix(0, 1);
        mix(e.size, 8);
        // Date, time and attributes packed low first into 6 bytes, two per field.
        mix(uint64_t(e.date) | uint64_t(e.time) << 16 | uint64_t(e.attribs) << 32, 6);
      }
      for (const BlockRecord& b : outputs_[f].blocks) {
        mix(b.size, 4);
        mix(b.uncompressed, 2);
        mix(b.sum, 4);
      }
    }
    // Folds the 64-bit hash to 16 bits by XORing its four 16-bit quarters.
    return uint16_t(hash ^ hash >> 16 ^ hash >> 32 ^ hash >> 48);
  }

  void check_block(size_t f, size_t uncompressed, size_t compressed) const {
    const FolderPlan& plan = plans_[f];
    if (compressed > plan.capacity)
      throw CabWriterError("folder " + std::to_string(f) + ": encoder produced a block of " +
                           std::to_string(compressed) + " bytes; the limit is " +
                           std::to_string(plan.capacity));
    // A low nibble of 0 means stored blocks, whose compressed size must equal the uncompressed
    // size.
    if ((plan.type_word & 0xF) == 0 && compressed != uncompressed)
      throw CabWriterError("folder " + std::to_string(f) + ": stored block size mismatch");
  }

  void open_cabinet() {
    // The first call keeps index 0; every later call starts the next cabinet.
    if (cab_.opened) cab_.index += 1;
    // The written cabinet number is first_cabinet_index plus index and must fit its 16-bit field.
    if (uint32_t(options_.first_cabinet_index) + cab_.index > CAB_MAX_SET_INDEX)
      throw CabWriterError("cabinet set too long: iCabinet would pass 65535");
    cab_.folders.clear();
    cab_.files.clear();
    cab_.list_bytes = 0;
    cab_.pieces.clear();
    cab_.data_bytes = 0;
    cab_.opened = true;
    // Checks the link names this cabinet will write: the previous one when not first, the next one
    // whenever sets are allowed.
    if (cab_.index > 0) {
      check_chain_name(name_of(cab_.index - 1), "cabinet name");
      check_chain_name(disk_of(cab_.index - 1), "disk name");
    }
    if (options_.allow_set) {
      check_chain_name(name_of(cab_.index + 1), "cabinet name");
      check_chain_name(disk_of(cab_.index + 1), "disk name");
    }
    // Even an empty cabinet with its links must fit under the limit.
    if (current_size() > options_.max_cabinet_size)
      throw CabWriterError("the cabinet size limit is smaller than a cabinet header");
  }

  std::string limit_text() const { return std::to_string(options_.max_cabinet_size) + " bytes"; }

  void begin_folder(size_t f) {
    const FolderPlan& plan = plans_[f];
    const auto& entries = inputs_[f].entries;
    // Overhead is the folder record plus the records of all its files, which must share this
    // cabinet.
    uint64_t overhead = folder_record_size();
    for (const CabEntry& e : entries) overhead += file_record_size(e);
    // A folder with data also needs room for one data header and at least one byte of its first
    // block.
    const uint64_t want = overhead + (plan.total > 0 ? data_header_size() + 1 : 0);
    const bool crowded = cab_.folders.size() + 1 > MAX_FOLDERS_PER_CABINET ||
                         cab_.files.size() + entries.size() > CAB_MAX_FILES ||
                         current_size() + want > options_.max_cabinet_size;
    // An empty cabinet is never closed; when even that cannot take the folder, the check below
    // reports it.
    if (crowded && !cab_.folders.empty()) {
      if (!options_.allow_set) {
        throw CabWriterTooLarge("folder " + std::to_string(f) + " does not fit within " +
                                limit_text() + " (the cabinet would be too large)");
      }
      close_cabinet(false, std::nullopt);
      open_cabinet();
    }
    if (current_size() + overhead > options_.max_cabinet_size)
      throw CabWriterError("the file list of folder " + std::to_string(f) +
                           " does not fit in a cabinet of " + limit_text());
    // The folder's data start where this cabinet's data end so far.
    cab_.folders.push_back({f, cab_.data_bytes, 0, false});
    cab_.list_bytes += folder_record_size();
    for (size_t i = 0; i < entries.size(); ++i) {
      cab_.files.push_back({f, i, false});
      cab_.list_bytes += file_record_size(entries[i]);
    }
  }

  // The piece counts toward the most recently begun folder, which is always the one whose blocks
  // are being placed.
  void add_piece(const Piece& piece) {
    cab_.pieces.push_back(piece);
    cab_.data_bytes += data_header_size() + piece.size;
    cab_.folders.back().blocks += 1;
  }

  // Adds a block of folder f that begins at `offset` of its stream; begins a
  // new cabinet (splitting the block when part of it fits) when it does not fit.
  void place_block(size_t f, uint64_t offset, const BlockRecord& block, uint64_t store_at) {
    // Room needed for the whole block with its data header.
    const uint64_t need = data_header_size() + block.size;
    const bool room_for_block = cab_.folders.back().blocks < CAB_MAX_FOLDER_BLOCKS;
    if (room_for_block && current_size() + need <= options_.max_cabinet_size) {
      add_piece({f, store_at, block.size, block.uncompressed, true, block.sum});
      return;
    }
    if (!options_.allow_set) {
      if (!room_for_block)
        throw CabWriterTooLarge("folder " + std::to_string(f) +
                                " needs more than 65535 data blocks in one cabinet");
      throw CabWriterTooLarge("the cabinet would be larger than " + limit_text());
    }
    uint32_t first = 0;
    // first is what fits after one more data header: with a limit of 1000, 900 used and an 8-byte
    // header, 92 bytes of a 500-byte block stay here and 408 go on.
    const uint64_t size = current_size() + data_header_size();
    if (room_for_block && size < options_.max_cabinet_size)
      first = uint32_t(std::min<uint64_t>(options_.max_cabinet_size - size, block.size));
    // With nothing fitting the whole block moves to the next cabinet and keeps its stored
    // checksum.
    if (first > 0 && first < block.size)
      add_piece({f, store_at, first, 0, false, 0});
    else
      first = 0;
    // The block's uncompressed bytes count only with its second piece, so this cabinet's data are
    // complete up to the block's start.
    close_cabinet(false, offset);
    open_cabinet();
    // The folder goes on as folder 0, with the files that still need bytes.
    cab_.folders.push_back({f, 0, 0, true});
    cab_.list_bytes += folder_record_size();
    const auto& entries = inputs_[f].entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Files ending at or before offset are done; with offset 12, a file at 0 of size 10 is
      // dropped and one at 10 of size 5 goes on. Empty files are never carried over.
      if (entries[i].size > 0 && plans_[f].offsets[i] + entries[i].size > offset) {
        cab_.files.push_back({f, i, true});
        cab_.list_bytes += file_record_size(entries[i]);
      }
    }
    if (cab_.files.size() > CAB_MAX_FILES)
      throw CabWriterError("more than 65535 continued files in one cabinet");
    // Bytes of the block left for the new cabinet; the whole block when nothing stayed behind.
    const uint32_t rest = block.size - first;
    if (current_size() + data_header_size() + rest > options_.max_cabinet_size)
      throw CabWriterError("a cabinet of " + limit_text() +
                           " cannot hold a data block with its file list; raise the size limit");
    add_piece({f, store_at + first, rest, block.uncompressed, first == 0, block.sum});
  }

  // The cabinet's data blocks, each with its header, read from the folders'
  // stores and handed to the sink in runs of about 1 MiB.
  void write_pieces() {
    std::vector<uint8_t> out, header, bytes;
    for (const Piece& piece : cab_.pieces) {
      bytes.resize(piece.size);
      outputs_[piece.folder].store->read_at(piece.store_at, bytes.data(), bytes.size());
      header.clear();
      // A placeholder for the checksum, filled in once the rest of the header is known.
      put32(header, 0);
      put16(header, uint16_t(piece.size));
      put16(header, piece.uncompressed);
      // The per-block reserve is written as zeros.
      header.resize(data_header_size(), 0);
      uint32_t sum = piece.whole ? piece.sum : CabChecksum(bytes.data(), uint32_t(bytes.size()), 0);
      // The data sum seeds a second pass over the header after its checksum field, so the sizes
      // and reserve are covered too.
      sum = CabChecksum(header.data() + 4, uint32_t(header.size() - 4), sum);
      header[0] = uint8_t(sum);
      header[1] = uint8_t(sum >> 8);
      header[2] = uint8_t(sum >> 16);
      header[3] = uint8_t(sum >> 24);
      out.insert(out.end(), header.begin(), header.end());
      out.insert(out.end(), bytes.begin(), bytes.end());
      // Bytes are handed over in runs of at least 1 MiB, and the remainder after the loop.
      if (out.size() >= (1u << 20)) {
        sink_.write(out);
        out.clear();
      }
    }
    if (!out.empty()) sink_.write(out);
  }

  // `boundary`: when the cabinet's last folder goes on in the next cabinet, the
  // offset in its stream up to which its data are complete here.
  void close_cabinet(bool last, std::optional<uint64_t> boundary) {
    const bool has_next = !last;
    const bool has_prev = cab_.index > 0;
    if (cab_.files.size() > CAB_MAX_FILES)
      throw CabWriterError(std::to_string(cab_.files.size()) +
                           " files in one cabinet; at most 65535 fit");
    if (cab_.folders.size() > MAX_FOLDERS_PER_CABINET)
      throw CabWriterError("too many folders in one cabinet");

    struct Record {
      const FileInCabinet* file;
      uint16_t ifolder;
      bool to_next;
    };
    std::vector<Record> records;
    records.reserve(cab_.files.size());
    // SIZE_MAX matches no folder, so no file is marked as going on when the cabinet has no
    // folders.
    const size_t last_folder = cab_.folders.empty() ? SIZE_MAX : cab_.folders.back().folder;
    for (const FileInCabinet& file : cab_.files) {
      const CabEntry& e = inputs_[file.folder].entries[file.entry];
      const uint64_t end = plans_[file.folder].offsets[file.entry] + e.size;
      // A file goes on when it belongs to the cabinet's last folder, has bytes and ends past the
      // boundary; with boundary 12, a file at 10 of size 5 does.
      const bool to_next = boundary && file.folder == last_folder && e.size > 0 && end > *boundary;
      size_t local = 0;
      while (cab_.folders[local].folder != file.folder) ++local;
      uint16_t ifolder = uint16_t(local);
      if (file.from_prev && to_next)
        ifolder = IFOLDER_BOTH;
      else if (file.from_prev)
        ifolder = IFOLDER_FROM_PREV;
      else if (to_next)
        ifolder = IFOLDER_TO_NEXT;
      records.push_back({&file, ifolder, to_next});
    }
    // Files that go on into the next cabinet come last, in stream order: the
    // reader leaves this cabinet's list at the first of them that it extracts,
    // and the next cabinet's list begins with them.
    std::stable_partition(records.begin(), records.end(),
                          [](const Record& r) { return !r.to_next; });

    std::vector<uint8_t> head;
    const uint16_t flags =
        uint16_t((has_prev ? 0x0001 : 0) | (has_next ? 0x0002 : 0) | (reserve_flag() ? 0x0004 : 0));
    const uint64_t header_size = fixed_header_size(cab_.index, has_next);
    const uint64_t folders_size = uint64_t(cab_.folders.size()) * folder_record_size();
    uint64_t files_size = 0;
    for (const Record& r : records)
      files_size += file_record_size(inputs_[r.file->folder].entries[r.file->entry]);
    // Data begin right after the header, folder records and file records.
    const uint64_t data_start = header_size + folders_size + files_size;
    const uint64_t total = data_start + cab_.data_bytes;
    if (total > options_.max_cabinet_size)
      throw CabWriterError("the cabinet would be larger than " + limit_text());

    put32(head, 0x4643534D);  // "MSCF"
    // Reserved fields are zero; the next two are the cabinet's total size and the offset of its
    // first file record.
    put32(head, 0);
    put32(head, uint32_t(total));
    put32(head, 0);
    put32(head, uint32_t(header_size + folders_size));
    put32(head, 0);
    // Version 1.3, minor number first.
    head.push_back(3);
    head.push_back(1);
    put16(head, uint16_t(cab_.folders.size()));
    put16(head, uint16_t(records.size()));
    put16(head, flags);
    put16(head, set_id_);
    put16(head, uint16_t(options_.first_cabinet_index + cab_.index));
    if (reserve_flag()) {
      put16(head, options_.header_reserve);
      head.push_back(options_.folder_reserve);
      head.push_back(options_.data_reserve);
      const size_t at = head.size();
      head.resize(at + options_.header_reserve, 0);
      std::copy(options_.header_reserve_bytes.begin(), options_.header_reserve_bytes.end(),
                head.begin() + at);
    }
    if (has_prev) {
      put_string(head, name_of(cab_.index - 1));
      put_string(head, disk_of(cab_.index - 1));
    }
    if (has_next) {
      put_string(head, name_of(cab_.index + 1));
      put_string(head, disk_of(cab_.index + 1));
    }
    for (const FolderInCabinet& folder : cab_.folders) {
      // The folder's data offset is from the start of this cabinet.
      put32(head, uint32_t(data_start + folder.data_start));
      put16(head, uint16_t(folder.blocks));
      put16(head, plans_[folder.folder].type_word);
      head.resize(head.size() + options_.folder_reserve, 0);
    }
    for (const Record& r : records) {
      const CabEntry& e = inputs_[r.file->folder].entries[r.file->entry];
      put32(head, uint32_t(e.size));
      put32(head, uint32_t(plans_[r.file->folder].offsets[r.file->entry]));
      put16(head, r.ifolder);
      put16(head, e.date);
      put16(head, e.time);
      put16(head, e.attribs);
      put_string(head, e.name);
    }
    // The bytes written must match the size computed above, or the data offsets would point
    // elsewhere.
    if (head.size() != data_start) throw CabWriterError("internal error: cabinet header size");
    // Sink calls come in a fixed order: begin, header, data blocks, end.
    sink_.begin_cabinet(cab_.index);
    sink_.write(head);
    write_pieces();
    sink_.end_cabinet(cab_.index);
    summary_.cabinet_sizes.push_back(total);
  }

  std::vector<CabFolderInput>& inputs_;
  const CabWriterOptions& options_;
  CabinetSink& sink_;
  std::vector<FolderPlan> plans_;
  SpoolBudget budget_;  // outlives the stores of outputs_
  std::vector<FolderOutput> outputs_;
  uint16_t set_id_ = 0;
  OpenCabinet cab_;
  uint64_t grand_total_ = 0;
  // Progress so far, kept for the single-thread callback and the tick.
  uint64_t done_ = 0;
  CabWriteSummary summary_;
};

// Collects each cabinet in its own buffer; every write goes to the cabinet begun last.
class MemorySink : public CabinetSink {
 public:
  std::vector<std::vector<uint8_t>> cabinets;
  void begin_cabinet(unsigned) override { cabinets.emplace_back(); }
  void write(std::span<const uint8_t> bytes) override {
    cabinets.back().insert(cabinets.back().end(), bytes.begin(), bytes.end());
  }
  void end_cabinet(unsigned) override {}
};

}  // namespace

// The size is taken from the data and the source is left empty, so validate accepts the entry and
// FolderStream copies from data.
CabEntry make_memory_entry(std::string name, std::vector<uint8_t> data, uint16_t date,
                           uint16_t time, uint16_t attribs) {
  CabEntry e;
  e.name = std::move(name);
  e.size = data.size();
  e.data = std::move(data);
  e.date = date;
  e.time = time;
  e.attribs = attribs;
  return e;
}

CabWriteSummary write_cabinets(std::vector<CabFolderInput>& folders,
                               const CabWriterOptions& options, CabinetSink& sink) {
  Writer writer(folders, options, sink);
  return writer.run();
}

std::vector<std::vector<uint8_t>> write_cabinets_to_memory(std::vector<CabFolderInput>& folders,
                                                           const CabWriterOptions& options) {
  MemorySink sink;
  write_cabinets(folders, options, sink);
  // The buffers are moved out, not copied.
  return std::move(sink.cabinets);
}

uint32_t cab_block_capacity(uint16_t type_word) {
  // The low nibble selects the compression type: 0 stored, 1 MSZIP, 2 Quantum, 3 LZX; each allows
  // a frame plus some slack for blocks that grow, and any other value gives 0, which validate
  // rejects.
  switch (type_word & 0xF) {
    case 0:
      return CAB_FRAME_SIZE;
    case 1:
      return CAB_FRAME_SIZE + 12;
    case 2:
      return CAB_FRAME_SIZE + 10240;
    case 3:
      return CAB_FRAME_SIZE + 6144;
    default:
      return 0;
  }
}
