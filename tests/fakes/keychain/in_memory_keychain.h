#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/stores/keychain_store.h"
#include "platform/base/bytes.h"

namespace vorlane {

// A KeychainStoring kept in memory, with failures scripted per operation. Thread-safe, like the
// real store. Reads of data that is not UTF-8 fail with invalidData, as the real store does.
class InMemoryKeychain final : public KeychainStoring {
 public:
  enum class Operation { read, save, remove };

  Result<std::optional<std::string>, KeychainStoreError> read(std::string_view account) override;
  Status<KeychainStoreError> save(std::string_view value, std::string_view account) override;
  Status<KeychainStoreError> remove(std::string_view account) override;

  // The next call of the operation fails with the error and changes nothing; several queued
  // failures are used one call each, in order.
  void failNext(Operation operation, KeychainStoreError error);
  // Every call of the operation fails with the error until cleared with none. Queued one-shot
  // failures are used first.
  void failAlways(Operation operation, std::optional<KeychainStoreError> error);

  // Direct access to the stored items, bypassing scripted failures and call counts.
  void setItem(std::string_view account, std::string_view value);
  void setRawItem(std::string_view account, Bytes data);
  std::optional<std::string> item(std::string_view account) const;
  std::map<std::string, std::string> items() const;

  // How many times the operation was called (failed calls included).
  int callCount(Operation operation) const;

 private:
  std::optional<KeychainStoreError> takeFailureLocked(Operation operation);

  mutable std::mutex mutex_;
  std::map<std::string, Bytes, std::less<>> items_;
  std::map<Operation, std::deque<KeychainStoreError>> oneShotFailures_;
  std::map<Operation, KeychainStoreError> persistentFailures_;
  std::map<Operation, int> callCounts_;
};

}  // namespace vorlane
