/* A game whose main function returns at once. */
int main(void) {
    return 0;
}
