// A program file for the updater to replace. It appends "<name> <pid>" to the file named by
// KELVO_STANDIN_MARK, so a test sees which program ran, then stays up for a while (or, built
// with STANDIN_QUITS, ends at once as a program that fails to start would).
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main()
{
    if (const char *mark = std::getenv("KELVO_STANDIN_MARK")) {
        if (FILE *f = std::fopen(mark, "a")) {
            std::fprintf(f, "%s %d\n", STANDIN_NAME, int(getpid()));
            std::fclose(f);
        }
    }
#ifdef STANDIN_QUITS
    return 1;
#else
    sleep(60);
    return 0;
#endif
}
