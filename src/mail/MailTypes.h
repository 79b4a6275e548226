#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvor {

// One entry of a list of unique ids.
struct TMailUIDL {
  // The message's number in the POP3 session that listed it; meaningless in
  // any other session, and unused in the stored list.
  int32_t number = 0;
  // The message's unique id on its server, as the server's listing gives it.
  std::string uidl;
};

// Lists own their entries.
using TMailUIDLList = std::vector<std::unique_ptr<TMailUIDL>>;

// Outcomes of downloading a whole message. The path returned with them is not
// empty exactly for fetchOk.
enum TFetchResult : int32_t {
  fetchOk = 0,
  fetchNoConnection = 1,
  fetchNotOnServer = 2,
  fetchNoUidlList = 3,
  fetchRetrieveFailed = 4,
};

}  // namespace kelvor
