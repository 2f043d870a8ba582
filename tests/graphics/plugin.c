/* A shared object the porting layer's library loader opens in tests. */
int graphicsTestPluginAnswer(void) { return 42; }
