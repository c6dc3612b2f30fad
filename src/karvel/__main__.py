from karvel._cli import console

raise SystemExit(console())
