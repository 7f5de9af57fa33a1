/*
 * Keeps keychain items in memory behind one mutex and lets a test script failures per operation.
 * Each of read, save and remove counts the call, then asks takeFailureLocked for a queued one-shot
 * failure or else a persistent one; a failing call returns that error and leaves the items
 * untouched. The setItem, item and items helpers work on the items directly, skipping failures,
 * counts and the UTF-8 check.
 */
#include "tests/fakes/keychain/in_memory_keychain.h"

#include "platform/base/strings.h"

namespace vorlane {

// Caller must hold mutex_. The count goes up before a failure is chosen, so failed calls are
// counted too; one-shot failures win over a persistent one.
std::optional<KeychainStoreError> InMemoryKeychain::takeFailureLocked(Operation operation) {
  ++callCounts_[operation];
  auto& queued = oneShotFailures_[operation];
  if (!queued.empty()) {
    KeychainStoreError error = queued.front();
    queued.pop_front();
    return error;
  }
  auto persistent = persistentFailures_.find(operation);
  if (persistent != persistentFailures_.end()) {
    return persistent->second;
  }
  return std::nullopt;
}

Result<std::optional<std::string>, KeychainStoreError> InMemoryKeychain::read(
    std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = takeFailureLocked(Operation::read)) {
    return fail(*failure);
  }
  auto found = items_.find(account);
  if (found == items_.end()) {
    // A missing account is a success with no value, not an error.
    return std::optional<std::string>();
  }
  // Raw bytes stored through setRawItem can reach here; text that is not valid UTF-8 fails as
  // invalidData even though the item exists.
  if (!isValidUtf8(textOf(found->second))) {
    return fail(KeychainStoreError::invalidData());
  }
  return std::optional<std::string>(std::string(textOf(found->second)));
}

Status<KeychainStoreError> InMemoryKeychain::save(std::string_view value,
                                                  std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = takeFailureLocked(Operation::save)) {
    return fail(*failure);
  }
  // Overwrites any existing value for the account.
  items_.insert_or_assign(std::string(account), bytesOf(value));
  return Status<KeychainStoreError>::success();
}

Status<KeychainStoreError> InMemoryKeychain::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = takeFailureLocked(Operation::remove)) {
    return fail(*failure);
  }
  // Removing an account that is not stored still succeeds.
  auto found = items_.find(account);
  if (found != items_.end()) {
    items_.erase(found);
  }
  return Status<KeychainStoreError>::success();
}

void InMemoryKeychain::failNext(Operation operation, KeychainStoreError error) {
  std::lock_guard lock(mutex_);
  oneShotFailures_[operation].push_back(std::move(error));
}

void InMemoryKeychain::failAlways(Operation operation, std::optional<KeychainStoreError> error) {
  std::lock_guard lock(mutex_);
  // Passing no error clears the persistent failure; queued one-shot failures stay.
  if (error) {
    persistentFailures_.insert_or_assign(operation, std::move(*error));
  } else {
    persistentFailures_.erase(operation);
  }
}

void InMemoryKeychain::setItem(std::string_view account, std::string_view value) {
  setRawItem(account, bytesOf(value));
}

void InMemoryKeychain::setRawItem(std::string_view account, Bytes data) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::string(account), std::move(data));
}

std::optional<std::string> InMemoryKeychain::item(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(account);
  if (found == items_.end()) {
    return std::nullopt;
  }
  return std::string(textOf(found->second));
}

std::map<std::string, std::string> InMemoryKeychain::items() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> result;
  for (const auto& [account, data] : items_) {
    result.emplace(account, std::string(textOf(data)));
  }
  return result;
}

int InMemoryKeychain::callCount(Operation operation) const {
  std::lock_guard lock(mutex_);
  auto found = callCounts_.find(operation);
  // An operation never called has no entry and counts as 0.
  return found == callCounts_.end() ? 0 : found->second;
}

}  // namespace vorlane
