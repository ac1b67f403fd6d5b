#pragma once
// The handles and arrays the library has handed to the host and not yet taken
// back. Anything else a host passes (a deleted handle, a second free, a
// foreign pointer) is refused as a misuse instead of being dereferenced.
//
// Handles are ids, never reused in the life of the process, so a handle whose
// object was deleted cannot be mistaken for a later one made at the same
// address. A call holds its object through a shared_ptr: deleting a handle
// while another thread still uses it removes it from the table at once, and
// the object dies when that call ends.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "result/result_file.h"
#include "spatial/section.h"

namespace nexolt::api {

enum class handleRole { reading, writing, sectionMesh };

// What the table holds per handle. `lock` serialises the calls that change the
// object (the writer) or the handle's state (the section cut).
struct liveHandle {
    std::unique_ptr<nxResultFile> file;
    handleRole role;
    std::mutex lock;
    sectionCut lastCut;  // made by sectionIntersecInit, taken by ise2VMesh; under `lock`
};

// Takes ownership and returns the host's handle.
void* registerHandle(std::unique_ptr<nxResultFile> file, handleRole role);

// The live object of h; throws handleMisuse naming the export when h is not live.
std::shared_ptr<liveHandle> lookupHandle(void* h, const char* exportName);

// Removes h from the table (throws handleMisuse when h is not live); the object
// is destroyed when the last call using it ends.
void unregisterHandle(void* h, const char* exportName);

// Every live handle (for the check that a new set does not overwrite an open one).
std::vector<std::shared_ptr<liveHandle>> liveHandles();

// Arrays handed to the host, each released by one export. `maker` names the
// export that hands it out; a hand-out/release pair registers with one call each:
//     return handOut(array, "circumferenceNodes");
//     takeBack(array, "circumferenceNodes", "circumferenceNodesFree");
void registerArray(const void* array, const char* maker);
// Refuses (handleMisuse) an array that is not out, or that another export made.
void takeBackArray(const void* array, const char* maker, const char* exportName);

template <class T>
T* handOut(T* array, const char* maker) {
    registerArray(array, maker);
    return array;
}

}  // namespace nexolt::api
