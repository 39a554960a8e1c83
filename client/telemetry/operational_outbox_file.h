#pragma once
// The file work of the operational error outbox, on the caller's thread: an append-only journal of
// sealed put and ack records, at most 256 live events (160 "error", 96 "other" reserved), rewritten
// from 1 MiB on through a ".tmp" and a ".bak" companion, set aside above 8 MiB. One object is not
// thread-safe: the outbox runs every call on its serial lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/telemetry/event_buffer.h"

namespace kq {

inline constexpr std::uintmax_t kOutboxCompactBytes = 1048576;
inline constexpr std::uintmax_t kOutboxOverflowBytes = 8388608;
inline constexpr std::size_t kOutboxEventBytes = 16384;

// 1 to 96 ASCII letters, digits, "-", ".", ":" or "_", starting with a letter or digit.
bool isValidOutboxId(std::string_view id);

class OperationalOutboxFile {
 public:
  // Steps of a put or ack that a crash may interrupt; tests stop there.
  enum class Step { putAppended, ackAppended, tmpWritten, fileMovedToBak, tmpMovedToFile, overflowMoved };
  using StepHook = std::function<void(Step)>;

  // The live events as this process last read or wrote them, with the file's bytes and identity
  // (device, inode, size, change times) at that moment: while the file still has that identity, a
  // put or ack does not read and validate every record again. Any other change, a foreign or torn
  // write included, makes the next call read the file. An identity taken within the file system's
  // timestamp step of a change (after each of our own writes) is also the identity of a same-size
  // rewrite in that step, another writer's between our write and our look included: until it
  // settles, the file's bytes are compared with ours first. Shared by the objects of one journal;
  // thread-safe.
  class LoadedJournal;
  static std::shared_ptr<LoadedJournal> newLoadedJournal();

  OperationalOutboxFile(std::filesystem::path file, std::vector<std::uint8_t> key,
                        std::function<std::int64_t()> nowMs,
                        std::shared_ptr<LoadedJournal> loaded = newLoadedJournal());

  // A validated deep copy; ArgumentError otherwise.
  static nlohmann::ordered_json validateEvent(const nlohmann::ordered_json& event);
  // The same of an event the journal's reader decoded (`readBack`), which needs no second round
  // through the text form and is taken over, not copied.
  static nlohmann::ordered_json validatedCopy(nlohmann::ordered_json event, bool readBack);

  // Live events in journal order. Raises read failures; a bad line is skipped.
  EventBuffer loadAll();
  // `event` already validated. Evicts for room, appends, compacts. Returns the events evicted.
  std::size_t put(const nlohmann::ordered_json& event);
  void ack(const std::string& eventId);

  const std::filesystem::path& path() const { return file_; }
  void setStepHook(StepHook hook) { hook_ = std::move(hook); }

 private:
  void prepareFile();
  // The live events, taken over from `loaded_` while the file is as this process left it, else
  // read; `keepLive` hands them back once the file is written.
  EventBuffer takeLive();
  EventBuffer readLive();
  void keepLive(EventBuffer live);
  void append(const nlohmann::ordered_json& record);
  void compact(const EventBuffer& live);
  void step(Step s) const;
  std::filesystem::path companion(std::string_view suffix) const;

  std::filesystem::path file_;
  std::vector<std::uint8_t> key_;
  std::function<std::int64_t()> nowMs_;
  StepHook hook_;
  std::shared_ptr<LoadedJournal> loaded_;
  // The file's bytes once this object's own writes since `takeLive` landed; other bytes mean
  // someone else wrote too. Handed to `loaded_` with the live events.
  std::string contents_;
  // Read before the call's first look at the file: a change after it gets a later change time.
  std::chrono::system_clock::time_point startedAt_;
  bool endsInNewline_ = true;
};

}  // namespace kq
