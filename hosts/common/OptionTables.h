#pragma once

// The tables of the check options, alike on both hosts.
namespace kelvor::hostdb {

inline constexpr const char* kOptionTables[] = {
    // A host's own settings of an account beyond EMAIL_ACCOUNTS, read by
    // the library only for a host that asks (SetMailCheckOptions): whether
    // it is checked, and after how many days its mails are deleted on the
    // server (NULL: never). An account without a row is enabled and keeps
    // its mail.
    "create table if not exists EMAIL_ACCOUNT_OPTIONS ("
    " EMACO_ACCOUNTID integer primary key,"
    " EMACO_DISABLED integer not null default 0,"
    " EMACO_KEEPREGISTERED integer,"
    " EMACO_KEEPREFUSED integer,"
    " EMACO_KEEPANY integer)",
    // When a check with retention first saw a mail on its server, and in
    // its present registration state; minutes since 1970 (UTC).
    "create table if not exists EMAIL_RETENTION_CLOCK ("
    " EMRC_MAILID integer primary key,"
    " EMRC_STATE integer not null,"
    " EMRC_SINCE integer not null,"
    " EMRC_ARRIVED integer not null)",
};

}  // namespace kelvor::hostdb
