/* context-bar page script */
