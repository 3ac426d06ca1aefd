/* A C program of the installed headers: it lists the readers through libZETP11 and prints the
 * result code, then checks that the card-command header's record has its fixed size. */
#include <stdio.h>
#include <zet/nimba_card.h>

int main(void)
{
    char readers[1024];
    uint32_t length = sizeof readers;
    TalkResult result = ZETTalkListReaders(readers, &length);
    printf("ZETTalkListReaders: %d\n", (int)result);
    if (result == kTalkOK)
        printf("readers: %u bytes\n", (unsigned)length);
    return sizeof(SelectResponse) == 64 ? 0 : 1;
}
