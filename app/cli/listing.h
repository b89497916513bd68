// What the listings of the database share (importmivo errors, importmivo history): the WHEN of --since,
// the query on a connection of its own, and moments read as seconds since the epoch and shown in the
// local time of this machine (util/clock.h), whatever the server's time zone.
#pragma once

#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "pg/pg.h"

namespace app {

// WHEN: a date (2024-05-31), a date and time (2024-05-31 18:00[:ss], or with T), a span back from now
// (a whole number followed by m, h or d), "azi" (since midnight) or "ieri" (since yesterday's midnight),
// in local time. The moment it names, or nothing when the text is none of these.
std::optional<std::time_t> parseSince(std::string_view when, std::time_t now = std::time(nullptr));

// The moment --since names; a WHEN that names none is said on `err` and gives nothing.
std::optional<std::time_t> sinceMoment(const std::string& since, std::ostream& err);

// " de la WHEN" after the count that ends a listing limited by --since; empty without.
std::string sinceRange(const std::string& since);

// The SQL that reads the timestamptz `moment` as whole seconds since the epoch (as text), for momentAt.
std::string epochSeconds(std::string_view moment);

// A column written by epochSeconds: the moment, or nothing for NULL.
std::optional<std::time_t> momentAt(const pg::Result& r, int row, int column);

// A moment as the listings show it: local time (util::localTime); empty for none.
std::string shownTime(std::optional<std::time_t> moment);

// How the program names a fate (the journal's soarta) to its users; a token it does not know is shown as
// it is.
std::string fateShown(const std::string& token);

// A column's text, empty for NULL.
std::string fieldAt(const pg::Result& r, int row, int column);

// Runs the listing's query on a connection of its own. A failure (the database cannot be reached or
// read) is said on `err` and gives nothing.
std::optional<pg::Result> readListing(const std::string& conninfo, const pg::Statement& query, std::ostream& err);

}  // namespace app
