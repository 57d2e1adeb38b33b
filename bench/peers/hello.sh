#!/bin/sh
# The CGI program of the benchmark: a plain-text head and about 1 KiB of text.
printf 'Content-Type: text/plain\r\n\r\n'
i=0
while [ $i -lt 16 ]; do
    printf 'hello from the benchmark CGI program, 64 bytes a line.........\n'
    i=$((i + 1))
done
