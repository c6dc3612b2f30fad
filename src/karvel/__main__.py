from karvel._cli import main

raise SystemExit(main())
