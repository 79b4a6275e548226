/*
 * Holds parameter values in the form they are bound in, converting text and dates as they are set.
 * A collection is built from the statement's names, looked up without regard to case, and
 * OwnParams gets it back from the library's interface.
 */
#include "HostParams.h"

#include <stdexcept>

#include "HostText.h"

namespace kelvor::hostdb {

void TValueParam::SetInteger(int value) {
  kind_ = TKind::Integer;
  integer_ = value;
  bytes_.clear();
}

void TValueParam::SetString(const std::string& value) {
  kind_ = TKind::Text;
  bytes_ = ToDbText(value);
}

void TValueParam::SetDateTime(TDateTime value) {
  kind_ = TKind::Text;
  bytes_ = FormatDateTime(value);
}

void TValueParam::SetBlobText(const std::string& value) {
  kind_ = TKind::Blob;
  bytes_ = value;
}

void TValueParam::Clear() {
  kind_ = TKind::Unset;
  bytes_.clear();
  // clear() alone would keep the capacity, and with it the memory of a large blob.
  bytes_.shrink_to_fit();
}

TValueParams::TValueParams(const std::vector<std::string>& names,
                           std::shared_ptr<std::string*> errorSink)
    : errorSink_(std::move(errorSink)) {
  items_.reserve(names.size());
  for (const auto& name : names) items_.emplace_back(name);
}

TParam& TValueParams::ParamByName(const std::string& name) {
  if (TValueParam* param = Find(name)) return *param;
  std::string message = "parameter " + Quoted(name) + " not found";
  // Either pointer may be null; then the exception alone carries the message.
  if (errorSink_ && *errorSink_) **errorSink_ = message;
  throw std::runtime_error(message);
}

TValueParam* TValueParams::Find(std::string_view name) {
  for (auto& item : items_)
    if (EqualNoCase(item.Name(), name)) return &item;
  return nullptr;
}

const TValueParam* TValueParams::Find(std::string_view name) const {
  // The cast is harmless, as the other Find changes nothing.
  return const_cast<TValueParams*>(this)->Find(name);
}

void TValueParams::ClearValues() {
  for (auto& item : items_) item.Clear();
}

const TValueParams* OwnParams(TParams& params, const std::string& context, std::string& lastError) {
  // The pointer cast gives null for another TParams class, so callers must check the result.
  const auto* own = dynamic_cast<const TValueParams*>(&params);
  if (!own) lastError = context + ": the parameters do not come from this manager";
  return own;
}

}  // namespace kelvor::hostdb
