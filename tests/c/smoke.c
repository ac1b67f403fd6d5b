/* Proof that the public header compiles as C and the library links from C. */
#include <stdio.h>
#include <string.h>

#include "pyNexolt.h"

int main(void) {
    void* h = nxResultFileWrapper("this-file-does-not-exist.emb");
    /* A missing file is no error at open: the handle is non-null, no message is set, and the
       header record holds defaults such as a timestep of -1. */
    if (!h || nxLastError() != NULL) {
        fprintf(stderr, "open of a missing name failed: %s\n", nxLastError());
        return 1;
    }
    headerInit* rec = getHeaderInit(h);
    if (!rec || rec->nElems != 0 || rec->timestep != -1.0 || strcmp(rec->projection, "UTM32") != 0) {
        fprintf(stderr, "unexpected header record\n");
        return 1;
    }
    delHeaderInit(rec);
    delNxResultFileWrapper(h);
    /* Deleting NULL must be accepted, as with free(). */
    delNxResultFileWrapper(NULL);
    /* The refusal shows twice: -1 as the result, and a message from nxLastError(), which was NULL
       after the open. */
    if (readItemData(NULL, 0, 0, NULL) != -1 || nxLastError() == NULL) {
        fprintf(stderr, "a NULL handle was not refused\n");
        return 1;
    }
#ifdef EXPECTED_VERSION
    if (strcmp(nxVersion(), EXPECTED_VERSION) != 0) {
        fprintf(stderr, "nxVersion() is %s, the CMake package says %s\n", nxVersion(), EXPECTED_VERSION);
        return 1;
    }
#endif
    printf("c smoke: ok\n");
    return 0;
}
