/*
 * Hands control to Main and returns its result as exit status.
 */
#include "velkaro-client/startup.h"

int main(int argc, char **argv) { return velkaro::client::Main(argc, argv); }
