/* thread-delete page script */
