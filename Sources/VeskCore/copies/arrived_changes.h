// Changes that came from someone else, and the person's approvals of them.
// Adding a shared change marks it as arrived: the ref
// "refs/vesk/arrived/<id>" names a blob of the file exactly as it came. Such
// a change stays off until the person turns it on in the app, which approves
// it by its content hash (SourceRepo::contentHash), as plugins are approved;
// an agent alone can't turn it on, and an approval holds only while the
// change's commit does exactly what was approved.
//
// The approvals live in your-vesk/arrived-approvals.json, shared by the app
// and the command line: every change is made to what the file holds under an
// flock on arrived-approvals.lock beside it (a read needs none: the file is
// only ever replaced whole). A file that can't be read is refused. A damaged or oversized file
// approves nothing; the next approval moves it aside (".damaged") and starts
// a new one. Blocks the calling thread while git runs or the lock is busy;
// any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/personal_change.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk::ArrivedChanges {

// Where an arrived change's file is kept.
std::string markerRef(const std::string& id);

std::filesystem::path approvalsFile();  // your-vesk/arrived-approvals.json
std::filesystem::path lockFile();       // your-vesk/arrived-approvals.lock

// A larger approvals file is damaged.
inline constexpr std::size_t kMaxApprovalsBytes = 1024 * 1024;
// How long approving waits for another process to let go of the lock.
inline constexpr int kLockWaitMilliseconds = 10'000;

// Whether the change came from someone else (its id names an arrival marker).
bool hasArrived(const SourceRepo& repo, const std::string& id);

// The approved content hashes by change id; none when the file is missing,
// damaged, of a newer format or larger than kMaxApprovalsBytes. Approving
// never writes over a file of a newer format.
std::map<std::string, std::string> approvals();

// The person's decision, taken in the app: records the change's present
// content hash under its id. Fails with git's failure, "Couldn't record the
// approval: another Vesk is holding its file." when the lock stays busy, or
// the file system's error.
tl::expected<void, ChangeFailure> approve(const SourceRepo& repo, const PersonalChange& change);

// Passes a change made here, and an arrived change whose present content
// hash is the approved one; otherwise fails with "“<sentence>” came from
// someone else, so only the person can turn it on, in Vesk, after reading
// what it does.", or git's failure.
tl::expected<void, ChangeFailure> requireApproved(const SourceRepo& repo, const PersonalChange& change);

}  // namespace vesk::ArrivedChanges
