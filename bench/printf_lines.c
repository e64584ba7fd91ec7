/* The cost of the text alone: LINES lines of the dump's shape, " name : 12 \n",
 * each written by one printf call with one %d conversion to standard output,
 * padded so that the total is close to BYTES.  throughput.sh passes the line
 * and byte counts of the analyzer's dump of the same input, so that the dump
 * can be compared with printf of as much text.
 *
 *   printf_lines LINES BYTES > /dev/null
 *
 * Built by throughput.sh with cc -O2.  C99. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: printf_lines LINES BYTES\n");
        return 2;
    }
    long long lines = strtoll(argv[1], NULL, 10);
    long long bytes = strtoll(argv[2], NULL, 10);
    if (lines <= 0) return 0;
    /* " " name " : " value " \n": 6 bytes and the value's digits around the
     * name; values 0 to 99 have 1.9 digits on average. */
    long long name_len = bytes / lines - 8;
    if (name_len < 1) name_len = 1;
    if (name_len > 200) name_len = 200;
    char name[201];
    memset(name, 'x', (size_t)name_len);
    name[name_len] = '\0';
    for (long long i = 0; i < lines; i++) printf(" %s : %d \n", name, (int)(i % 100));
    return fflush(stdout) == 0 ? 0 : 1;
}
