#pragma once

#include "update/channel.hpp"

namespace qg {

// 0 when ROOT-ota-new is a complete staged update (see below) whose
// ".ready" is a channel description valid for this reader; out then holds
// it.
int read_staged_update(const char* root, const char* model, const char* firmware, UpdateInfo& out);

// Removing a staged update can be cut short halfway, leaving its
// description without its package or the other way round. Such a folder
// at the staged path is removed; a complete one, or none, is left alone.
// Only for holders of the update lock. Reports nothing.
void clear_incomplete_staged_update(const char* staged);

// An installation cut after its switch leaves the staged update of the
// version now installed, and a removal cut short leaves half of one: either
// only holds a package's worth of storage. Removes ROOT-ota-new then,
// taking the update lock; a staged update newer than this build, or one
// not meant for this reader, is left alone.
void clear_spent_staged_update(const char* root, const char* model, const char* firmware);

// 0 when a staged update can be read and is newer than this build.
int staged_update_is_newer(const char* root, const char* model, const char* firmware, UpdateInfo& out);

// 0 when a staged update is newer than this build and its package still
// verifies against its description; out then holds it. A staged update
// whose package no longer verifies is removed (after the report of the
// check), so that the next check fetches a fresh one. Only for holders of
// the update lock.
int verified_staged_update(const char* root, const char* model, const char* firmware, UpdateInfo& out);

// Interrupted downloads and stagings leave ROOT-ota-download.zip and
// ROOT-ota-download.XXXXXX folders behind. Removes such folders and, unless
// it is about to be staged, the download. Only for holders of the update
// lock. Reports only a root that update_path refuses.
void clear_update_leftovers(const char* root, bool keep_download);

// Copies a downloaded, verified package with its channel description into
// a fresh staging folder and puts it in place of ROOT-ota-new. The download
// itself is left for the caller.
int stage_update(const char* root, const char* package, const UpdateInfo& info, const char* model,
                 const char* firmware);

// Writes the install request (the reader's model and firmware texts) into
// the staged update, so the command-line tool, which has no InkView, can
// check the update against the same reader.
int request_install(const char* root, const char* model, const char* firmware);

}  // namespace qg
