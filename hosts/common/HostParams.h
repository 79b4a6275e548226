#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/DBBaseMan.h"

namespace kelvor::hostdb {

// A parameter as the database receives it: text already UTF-8 and dates
// already local time text, so a manager only has to bind it.
class TValueParam final : public TParam {
 public:
  enum class TKind { Unset, Integer, Text, Blob };

  explicit TValueParam(std::string name) : name_(std::move(name)) {}

  void SetInteger(int value) override;
  void SetString(const std::string& value) override;
  void SetDateTime(TDateTime value) override;
  void SetBlobText(const std::string& value) override;
  void Clear();

  const std::string& Name() const { return name_; }
  TKind Kind() const { return kind_; }
  int64_t Integer() const { return integer_; }
  // UTF-8 for text, the bytes as given for a blob.
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string name_;
  TKind kind_ = TKind::Unset;
  int64_t integer_ = 0;
  std::string bytes_;
};

// The parameters of one statement or procedure, one per distinct name.
// Collections outlive their manager when the caller keeps them; the error
// sink lets them report to the manager's LastError only while it exists.
class TValueParams final : public TParams {
 public:
  TValueParams(const std::vector<std::string>& names, std::shared_ptr<std::string*> errorSink);

  int Count() const override { return static_cast<int>(items_.size()); }
  TParam& ParamByName(const std::string& name) override;

  TValueParam* Find(std::string_view name);
  const TValueParam* Find(std::string_view name) const;
  const TValueParam& At(int index) const { return items_[index]; }
  void ClearValues();

 private:
  // Filled once by the constructor and never resized, so that references
  // handed out stay put; one allocation for all of them, as a collection is
  // made for every stored mail.
  std::vector<TValueParam> items_;
  std::shared_ptr<std::string*> errorSink_;
};

// The manager's own collection behind params, or null with lastError set:
// a collection that another manager handed out holds values this one
// cannot read.
const TValueParams* OwnParams(TParams& params, const std::string& context, std::string& lastError);

}  // namespace kelvor::hostdb
